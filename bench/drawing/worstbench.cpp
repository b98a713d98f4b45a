// The slowest dr and fi requests that fit a 64 KiB transmit buffer, searched for over a grid of cases in a
// 384 by 320 window: widths 1, 1000, 16000 and 32767 in every dash style; polylines that zig-zag far outside
// the window, far random points, long diagonals across it, lines along one axis, back and forth along one
// line (exactly, or jittered by a fraction of a pixel), the same as many records of two points, and an
// ordinary random walk inside; polygons with far corners and many small ones. Every request is drawn whole,
// as the server draws it: its wall time with the worker threads (HX5_THREADS or one a CPU) is printed for
// every case. Last, for each family of cases (a shape, in one record or in two-point records, or a kind of
// polygon), its slowest case is drawn again on one thread alone and its CPU time given beside the wall time,
// and the slowest of all is set against the target of one second.
//
// Usage: worstbench [points [filter [runs]]]. points (default: as many as fit; 0 too) caps the points of each
// record and the records of each request, to look at a slow build on shorter requests (each time is also
// given per segment or corner). Only cases whose name holds filter run. Each case is drawn runs times (1
// unless given) and its median time kept, which a machine busy with other work needs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drawing.h"
#include "hx5/wire.h"
#include "windows.h"
#include "workers.h"

namespace {

namespace wire = hx5::wire;

constexpr int bw = 384;
constexpr int bh = 320;
constexpr std::size_t buffer = 64 * 1024;

// The most points one dr record can carry in the buffer, the most two-point records, and the same for fi.
constexpr std::size_t maxpolyline = (buffer - wire::dr::first - wire::dr::record(0)) / 8;
constexpr std::size_t maxsegments = (buffer - wire::dr::first) / wire::dr::record(2);
constexpr std::size_t maxpolygon = (buffer - wire::fi::first - wire::fi::record(0)) / 8;
constexpr std::size_t maxtriangles = (buffer - wire::fi::first) / wire::fi::record(3);

// The CPU time of the calling thread, and the wall time.
double cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
double wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A request: records of points in pixels, y up.
struct request {
  std::vector<std::vector<float>> x, y;
};

// One polyline of n points, point i from at(i), or n two-point records, record k of points 2k and 2k + 1.
request shaped(std::size_t n, bool tworecords, const std::function<void(std::size_t, float&, float&)>& at) {
  request r;
  if (tworecords) {
    for (std::size_t k = 0; k < n; ++k) {
      r.x.emplace_back(2);
      r.y.emplace_back(2);
      at(2 * k, r.x.back()[0], r.y.back()[0]);
      at(2 * k + 1, r.x.back()[1], r.y.back()[1]);
    }
    return r;
  }
  r.x.emplace_back(n);
  r.y.emplace_back(n);
  for (std::size_t i = 0; i < n; ++i) at(i, r.x[0][i], r.y[0][i]);
  return r;
}

// A case: a request and the pen it is drawn with.
struct drawcase {
  std::string name;
  request r;
  bool fill = false;
  int lwidth = 0;
  int lstyle = 1;
};

// The slowest case of a family, by its wall time with the threads.
struct worst {
  double seconds = 0;
  drawcase c;
};

const char* only = "";                  // the filter
std::size_t cap = 0;                    // the cap on points and records; 0 for none
int runs = 1;                           // the times each case is drawn
int threads = 1;                        // the pool's size as the server runs
std::map<std::string, worst> families;  // the slowest case of each family, by family

// Draws the request whole on a white bitmap, as the server does, and returns its time: the wall time with
// the pool as the server runs it, or on one thread alone (no worker started) its CPU time.
double draw(const drawcase& c, bool onethread) {
  gc[0] = platform::bitmap::create(bw, bh);
  gcprep(gc[0]->context());
  cairo_set_source_rgb(gc[0]->context(), 1, 1, 1);
  cairo_paint(gc[0]->context());
  const request& r = c.r;
  std::vector<std::vector<float>> px(r.x.size()), py(r.y.size());
  for (std::size_t k = 0; k < r.x.size(); ++k) {
    for (std::size_t i = 0; i < r.x[k].size(); ++i) {
      px[k].push_back(r.x[k][i] / bw);
      py[k].push_back(r.y[k][i] / bw);
    }
  }
  // A dr request's records are stroked as one, as the dispatcher hands them over.
  std::vector<pathrecord> records;
  for (std::size_t k = 0; k < px.size(); ++k)
    records.push_back({c.lstyle, c.lwidth, 0, static_cast<int>(px[k].size()), px[k].data(), py[k].data()});
  workers::resize(onethread ? 1 : threads);
  const double t0 = onethread ? cpu() : wall();
  if (c.fill) {
    for (std::size_t k = 0; k < px.size(); ++k)
      pathop(true, static_cast<int>(px[k].size()), px[k].data(), py[k].data());
  } else {
    polylines(records.data(), static_cast<int>(records.size()));
  }
  gc[0]->flush();
  const double t = (onethread ? cpu() : wall()) - t0;
  workers::resize(threads);
  return t;
}

// The segments of the case's strokes, or the corners of its polygons.
long long units(const drawcase& c) {
  long long n = 0;
  for (const auto& x : c.r.x) n += static_cast<long long>(x.size()) - (c.fill ? 0 : 1);
  return n;
}

// The median time of runs draws of the case, with the threads or on one thread alone.
double median(const drawcase& c, bool onethread) {
  std::vector<double> t;
  for (int k = 0; k < runs; ++k) t.push_back(draw(c, onethread));
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[static_cast<std::size_t>(runs / 2)];
}

// Times the case with the threads and keeps it where it is its family's slowest.
void time(const std::string& family, drawcase c) {
  if (c.name.find(only) == std::string::npos) return;
  const double t = median(c, false);
  std::printf("%-64s %9.3f s %9.3f us/%s\n", c.name.c_str(), t, 1e6 * t / static_cast<double>(units(c)),
              c.fill ? "corner" : "segment");
  std::fflush(stdout);
  worst& w = families[family];
  if (t > w.seconds) w = {t, std::move(c)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) cap = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
  if (argc > 2) only = argv[2];
  if (argc > 3) runs = std::max(std::atoi(argv[3]), 1);
  threads = workers::size();
  auto capped = [](std::size_t n) { return cap > 0 && cap < n ? cap : n; };
  KETView view;
  view.setSx(static_cast<float>(bw));
  view.setSy(static_cast<float>(bw));
  gv[0] = &view;
  cur = 0;
  const float planes[3] = {0.1f, 0.2f, 0.7f};
  style(1, 0, 0, 1, planes);

  std::mt19937 rng(5);
  auto uniform = [&](double lo, double hi) {
    return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
  };

  // The shapes, each as point i of a polyline; far is how far outside the window the points go.
  struct shape {
    const char* name;
    std::function<void(std::size_t, float&, float&, double)> at;
  };
  const shape shapes[] = {
      {"zig-zag",
       [&](std::size_t i, float& x, float& y, double far) {
         x = i % 2 == 0 ? static_cast<float>(-far) : static_cast<float>(bw + far);
         y = uniform(-far, bh + far);
       }},
      {"random far",
       [&](std::size_t, float& x, float& y, double far) {
         x = uniform(-far, bw + far);
         y = uniform(-far, bh + far);
       }},
      {"diagonals",
       [&](std::size_t i, float& x, float& y, double far) {
         const bool a = i % 2 == 0;
         const float jitter = uniform(-50, 50);
         x = static_cast<float>(a ? -far : bw + far) + jitter;
         y = static_cast<float>((i / 2) % 2 == 0 ? (a ? -far : bh + far) : (a ? bh + far : -far)) - jitter;
       }},
      {"horizontal",
       [&](std::size_t i, float& x, float& y, double far) {
         x = i % 2 == 0 ? static_cast<float>(-far) : static_cast<float>(bw + far);
         y = uniform(-far / 2, bh + far / 2);
       }},
      {"vertical",
       [&](std::size_t i, float& x, float& y, double far) {
         y = i % 2 == 0 ? static_cast<float>(-far) : static_cast<float>(bh + far);
         x = uniform(-far / 2, bw + far / 2);
       }},
      // Back and forth along one line through the window: what one segment leaves uncovered, between
      // its dashes or along its sides, every other one leaves too, so no segment is hidden by those after.
      {"back and forth",
       [&](std::size_t i, float& x, float& y, double far) {
         x = i % 2 == 0 ? static_cast<float>(-far) : static_cast<float>(bw + far);
         y = static_cast<float>(i % 2 == 0 ? bh / 2 - far / 7 : bh / 2 + far / 7);
       }},
      // The same with every point a little off the line, less than a pixel's width either way: no two
      // segments are alike, but their dashes' gaps stay nearly where they were.
      {"back and forth, jittered",
       [&](std::size_t i, float& x, float& y, double far) {
         x = (i % 2 == 0 ? static_cast<float>(-far) : static_cast<float>(bw + far)) + uniform(-0.2, 0.2);
         y = static_cast<float>(i % 2 == 0 ? bh / 2 - far / 7 : bh / 2 + far / 7) + uniform(-0.2, 0.2);
       }},
      {"walk inside",
       [&](std::size_t, float& x, float& y, double) {
         x = uniform(0, bw);
         y = uniform(0, bh);
       }},
  };

  std::printf(
      "dr: %zu points in one record, or %zu two-point records; fi: %zu corners, or %zu triangles; "
      "%d threads; the median of %d runs\n",
      capped(maxpolyline), capped(maxsegments), capped(maxpolygon), capped(maxtriangles), threads, runs);
  for (const shape& s : shapes) {
    for (const double far : {2000.0, 20000.0, 30000.0, 1e6}) {
      if (std::strcmp(s.name, "walk inside") == 0 && far != 2000.0) continue;
      for (const bool two : {false, true}) {
        const request r = shaped(two ? capped(maxsegments) : capped(maxpolyline), two,
                                 [&](std::size_t i, float& x, float& y) { s.at(i, x, y, far); });
        const std::string family = std::string("dr ") + s.name + (two ? " (2-point records)" : "");
        for (const int lwidth : {1, 1000, 16000, 32767}) {
          for (int lstyle = 1; lstyle <= 6; ++lstyle) {
            char name[128];
            std::snprintf(name, sizeof name, "%s far %g width %d style %d", family.c_str(), far, lwidth,
                          lstyle);
            time(family, {name, r, false, lwidth, lstyle});
          }
        }
      }
    }
  }

  // Polygons: one of every corner far away, a star of spikes through the window, and many small triangles
  // inside or with a far corner each.
  for (const double far : {2000.0, 30000.0, 1e6}) {
    const std::size_t n = capped(maxpolygon);
    const std::string farname = ", far " + std::to_string(static_cast<long>(far));
    request one;
    one.x.emplace_back(n);
    one.y.emplace_back(n);
    for (std::size_t i = 0; i < n; ++i) {
      one.x[0][i] = uniform(-far, bw + far);
      one.y[0][i] = uniform(-far, bh + far);
    }
    time("fi random far corners", {"fi random far corners" + farname, one, true, 0, 1});
    request star;
    star.x.emplace_back(n);
    star.y.emplace_back(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double a = 6.283185307 * static_cast<double>(i) / static_cast<double>(n) * 997.0;
      const double radius = i % 2 == 0 ? far : 1.0;
      star.x[0][i] = static_cast<float>(bw / 2 + radius * std::cos(a));
      star.y[0][i] = static_cast<float>(bh / 2 + radius * std::sin(a));
    }
    time("fi star through the window", {"fi star through the window" + farname, star, true, 0, 1});
    request tris;
    for (std::size_t k = 0; k < capped(maxtriangles); ++k) {
      const float cx = uniform(0, bw), cy = uniform(0, bh);
      tris.x.push_back({cx, cx + 3, static_cast<float>(cx + (far > 2000.0 ? far : 3))});
      tris.y.push_back({cy, cy + 2, static_cast<float>(cy - (far > 2000.0 ? far / 2 : 3))});
    }
    time("fi triangles", {"fi triangles" + farname, tris, true, 0, 1});
  }

  // Each family's slowest case again on one thread alone, and the slowest of all.
  std::printf("\nslowest of each family: wall time with %d threads, CPU time on one thread\n", threads);
  const worst* slowest = nullptr;
  for (const auto& [family, w] : families) {
    const double one = median(w.c, true);
    std::printf("%-64s %9.3f s %9.3f s\n", w.c.name.c_str(), w.seconds, one);
    if (slowest == nullptr || w.seconds > slowest->seconds) slowest = &w;
  }
  if (slowest != nullptr) {
    std::printf("slowest: %s, %.3f s with %d threads (target: at most 1 s)\n", slowest->c.name.c_str(),
                slowest->seconds, threads);
  }
  gc[0].reset();
  gv[0] = nullptr;
  return 0;
}
