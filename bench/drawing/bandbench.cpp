// dr on the worker threads: the wall time of one record of a random walk (steps up to 8 pixels each way
// across a 1280 by 768 window) at 1, 2, 4 and 8 threads, for walks from 256 points, where the threads are
// not used, to one million; a record of 10 segments at 1 and at 8 threads, which stays on the calling
// thread either way; and whole plots as a host sends them, requests of 8 polylines of 1000 points, of a
// random walk and of uniform noise over the window's height. The thread counts take turns within each round
// and the best of the rounds counts, so the ratios are measured side by side. Prints each time and its ratio
// to the time at one thread. "bandbench plots" times only the plots, "walk" or "noise" only that plot at
// the thread counts that follow, and "records" only the record of 10 segments and the walk of a million.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "drawing.h"
#include "reference.h"
#include "windows.h"
#include "workers.h"

namespace {

constexpr int bw = 1280;
constexpr int bh = 768;
constexpr int rounds = 7;
constexpr int threadcounts[] = {1, 2, 4, 8, 15};

double wallseconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The best wall time, over the rounds, of repeat records of the walk at each thread count.
void measure(int npoints, int repeat) {
  std::mt19937 rng(static_cast<unsigned>(npoints));
  std::vector<float> x, y;
  drawingref::walk(rng, npoints, bw, bh, 8.0, x, y);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] /= bw;
    y[i] /= bw;
  }
  double best[std::size(threadcounts)];
  std::fill(std::begin(best), std::end(best), 1e30);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < std::size(threadcounts); ++k) {
      workers::resize(threadcounts[k]);
      // One record before timing starts the threads and warms the scratch storage.
      pathop(false, npoints, x.data(), y.data());
      const double t0 = wallseconds();
      for (int r = 0; r < repeat; ++r) pathop(false, npoints, x.data(), y.data());
      gc[0]->flush();
      best[k] = std::min(best[k], (wallseconds() - t0) / repeat);
    }
  }
  std::printf("dr %8d points:", npoints);
  for (std::size_t k = 0; k < std::size(threadcounts); ++k)
    std::printf("  %d thr %10.2f us (%5.3f)", threadcounts[k], 1e6 * best[k], best[k] / best[0]);
  std::printf("\n");
}

// The best wall time, over the rounds, of a plot of npoints points sent as requests of 8 polylines of 1000
// points: a random walk of steps up to 2 pixels, or uniform noise over the height, x across the width.
void measureplot(bool noise, int npoints, std::span<const int> counts) {
  std::mt19937 rng(static_cast<unsigned>(npoints));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> x(static_cast<std::size_t>(npoints)), y(x.size());
  double v = bh / 2.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    v = noise ? unit(rng) * bh : std::clamp(v + unit(rng) * 4.0 - 2.0, 2.0, bh - 2.0);
    x[i] = static_cast<float>((0.01 + 0.98 * static_cast<double>(i) / static_cast<double>(x.size())));
    y[i] = static_cast<float>(v / bw);
  }
  constexpr int linepoints = 1000;
  constexpr int linesperdr = 8;
  std::vector<pathrecord> lines;
  std::vector<double> best(counts.size(), 1e30);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < counts.size(); ++k) {
      workers::resize(counts[k]);
      const double t0 = wallseconds();
      for (std::size_t at = 0; at < x.size();) {
        lines.clear();
        for (int l = 0; l < linesperdr && at < x.size(); ++l) {
          const int n = static_cast<int>(std::min<std::size_t>(linepoints, x.size() - at));
          lines.push_back({1, 0, 0, n, x.data() + at, y.data() + at});
          at += static_cast<std::size_t>(n);
        }
        polylines(lines.data(), static_cast<int>(lines.size()));
      }
      gc[0]->flush();
      best[k] = std::min(best[k], wallseconds() - t0);
    }
  }
  std::printf("plot of %s, %d points:", noise ? "noise" : "a walk", npoints);
  for (std::size_t k = 0; k < counts.size(); ++k)
    std::printf("  %d thr %8.2f ms (%5.3f)", counts[k], 1e3 * best[k], best[k] / best[0]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  KETView view;
  view.setSx(static_cast<float>(bw));
  view.setSy(static_cast<float>(bw));
  gv[0] = &view;
  cur = 0;
  gc[0] = platform::bitmap::create(bw, bh);
  gcprep(gc[0]->context());
  cairo_set_source_rgb(gc[0]->context(), 1, 1, 1);
  cairo_paint(gc[0]->context());
  const float planes[3] = {0.1f, 0.2f, 0.7f};
  style(1, 0, 0, 1, planes);
  std::printf("pool of %d threads by default; times are wall time per record, ratios to 1 thread\n",
              workers::size());
  // "plots" measures only the plots; "walk" or "noise" only the one plot, at the thread counts that follow
  // (every count by default), for a profile of one count.
  const std::string only = argc > 1 ? argv[1] : "";
  std::vector<int> counts(std::begin(threadcounts), std::end(threadcounts));
  if (argc > 2) counts.clear();
  for (int a = 2; a < argc; ++a) counts.push_back(std::max(std::atoi(argv[a]), 1));
  if (only == "plots" || only == "walk") measureplot(false, 1000000, counts);
  if (only == "plots" || only == "noise") measureplot(true, 100000, counts);
  // "records" measures only the record of 10 segments and the walk of a million points.
  if (only == "records") {
    measure(11, 20000);
    measure(1000000, 1);
  }
  if (!only.empty()) return 0;
  measure(11, 20000);
  for (const int n : {256, 512, 1024, 2048, 4096, 8192, 65536}) measure(n, std::max(1, 400000 / n));
  measure(1000000, 1);
  style(1, 3, 0, 1, planes);
  std::printf("width 3:\n");
  measure(11, 20000);
  measure(4096, 100);
  measure(1000000, 1);
  gc[0].reset();
  gv[0] = nullptr;
  return 0;
}
