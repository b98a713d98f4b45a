// What an fl sends and costs on a 1280 by 768 page: an incremental one (one new curve of 1,000 points since
// the last fl) against a whole-page one (everything marked, as after er), in alternate rounds of one run.
// Bytes are what this process wrote during the fl and the round trip after it (/proc/self/io), which on a
// display without MIT-SHM is the upload itself. Runs on the display that DISPLAY names (a TCP one, say
// localhost:N, for the remote case), or on a private Xvfb when DISPLAY is not set.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "drawing.h"
#include "platform.h"
#include "windows.h"
#include "xserver.h"

namespace {

constexpr int rounds = 60;
constexpr int warmup = 10;
constexpr int points = 1000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Bytes this process has written so far, all descriptors together.
long long written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

void showandwait() {
  platform::runonce(platform::defaultmode, 0);
  platform::syncdisplay();
}

// A curve of points across the page, in plot units, different in each round.
void curve(int round) {
  std::mt19937 rng(static_cast<unsigned>(round));
  std::uniform_real_distribution<float> y(0.05f, 0.25f);
  std::vector<float> xs, ys;
  const float left = 0.02f + 0.001f * static_cast<float>(round % 50);
  for (int i = 0; i < points; ++i) {
    xs.push_back(left + 0.0001f * static_cast<float>(i));
    ys.push_back(y(rng));
  }
  pathop(false, points, xs.data(), ys.data());
}

}  // namespace

int main() {
  if (const char* d = std::getenv("DISPLAY"); d == nullptr || *d == '\0') testsupport::startxserver(false);
  if (!platform::opendisplay()) {
    std::fprintf(stderr, "upload_bench: no display\n");
    return 1;
  }
  KETDelegate delegate;
  platform::application::sharedApplication().setDelegate(&delegate);
  platform::application::sharedApplication().finishLaunching();
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  // 1280 by 768 where the display is 2560 wide; on another display the page has that display's proportions.
  create(0, 0.0f, 0.05f, 0.5f, 0.35f);
  cur = 0;
  const float planes[] = {1, 0, 1, 0, 1, 0};
  style(1, 1, 1, 2, planes);
  erase(0);
  flush(0);
  for (int i = 0; i < 10; ++i) showandwait();

  std::vector<double> t[2], bytes[2];
  for (int i = 0; i < 2 * (rounds + warmup); ++i) {
    const int which = i % 2;  // 0: one new curve, 1: the whole page
    if (which == 0)
      curve(i / 2);
    else
      gc[0]->markall();
    const long long b0 = written();
    const auto t0 = std::chrono::steady_clock::now();
    flush(0);
    showandwait();
    const auto t1 = std::chrono::steady_clock::now();
    const long long b1 = written();
    if (i < 2 * warmup) continue;
    t[which].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bytes[which].push_back(static_cast<double>(b1 - b0));
  }
  const char* d = std::getenv("DISPLAY");
  std::printf("fl of a %d by %d page on %s, median of %d alternate rounds\n", gc[0]->width(), gc[0]->height(),
              d != nullptr ? d : "?", rounds);
  std::printf("  one new curve of %d points  %8.3f ms  %10.0f bytes\n", points, median(t[0]),
              median(bytes[0]));
  std::printf("  whole page                  %8.3f ms  %10.0f bytes\n", median(t[1]), median(bytes[1]));
  std::printf("  whole / incremental         %8.2fx    %9.1fx\n", median(t[1]) / median(t[0]),
              median(bytes[1]) / std::max(median(bytes[0]), 1.0));
  destroy(0);
  return 0;
}
