// The cost of showing a page: fl until the picture is on the X server, against one overlay-only redisplay
// (the crosshair's redraw at a pointer move) on the same 1280 by 768 window, with an empty page and with a
// page of 100,000 line segments. Prints the medians and their ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "cursor.h"
#include "platform.h"
#include "windows.h"
#include "xserver.h"

namespace {

constexpr int rounds = 60;        // timed repetitions of each measurement
constexpr int warmup = 20;        // untimed repetitions before them
constexpr int segments = 100000;  // line segments on the full page

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One turn of the loop runs the display pass; the round trip waits until the server has done it all.
void showandwait() {
  platform::runonce(platform::defaultmode, 0);
  platform::syncdisplay();
}

double cpums() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Wall-time median and the server process's own mean CPU time of one step, in milliseconds.
struct cost {
  double wall;
  double cpu;
};

template <typename F>
cost timeit(F&& step) {
  std::vector<double> ms;
  double cpu = 0;
  for (int i = 0; i < rounds + warmup; ++i) {
    const double c0 = cpums();
    const auto t0 = std::chrono::steady_clock::now();
    step(i);
    const auto t1 = std::chrono::steady_clock::now();
    if (i < warmup) continue;
    cpu += cpums() - c0;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return {median(ms), cpu / rounds};
}

cost timeflush() {
  return timeit([](int) {
    flush(cur);
    showandwait();
  });
}

cost timeoverlay() {
  cv[cur]->setOpts(cursoropt::crosshair | cursoropt::rubberband);
  const cost t = timeit([](int i) {
    cx = static_cast<float>(100 + 7 * (i % 100)) / width;
    cy = static_cast<float>(100 + 5 * (i % 100)) / width;
    cv[cur]->setNeedsDisplay(true);
    showandwait();
  });
  cv[cur]->setOpts(0);
  return t;
}

// The floor: a turn with nothing to draw and the round trip.
cost timeidle() {
  return timeit([](int) { showandwait(); });
}

void drawsegments(cairo_t* cr) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> x(0, 1280);
  std::uniform_real_distribution<double> y(0, 768);
  cairo_set_source_rgba(cr, 0, 0, 0.6, 1);
  cairo_set_line_width(cr, 1);
  for (int i = 0; i < segments; ++i) {
    cairo_move_to(cr, x(rng), y(rng));
    cairo_line_to(cr, x(rng), y(rng));
    if (i % 1000 == 999) cairo_stroke(cr);
  }
  cairo_stroke(cr);
}

}  // namespace

int main() {
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  testsupport::startxserver(false);
  if (!platform::opendisplay()) {
    std::fprintf(stderr, "windows_bench: no display\n");
    return 1;
  }
  KETDelegate delegate;
  platform::application::sharedApplication().setDelegate(&delegate);
  platform::application::sharedApplication().finishLaunching();
  // The server's own diagnostics are not the benchmark's output.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  create(0, 0.1f, 0.1f, 0.6f, 0.4f);
  cur = 0;
  for (int i = 0; i < 20; ++i) showandwait();

  erase(0);
  const cost idle = timeidle();
  const cost flempty = timeflush();
  const cost ovempty = timeoverlay();
  drawsegments(gc[0]->context());
  const cost flfull = timeflush();
  const cost ovfull = timeoverlay();

  std::printf(
      "window 1280x768, %d rounds; wall: median ms until the X server is done; cpu: mean ms of this "
      "process\n",
      rounds);
  auto row = [](const char* what, cost c) {
    std::printf("  %-36s wall %7.3f  cpu %7.3f\n", what, c.wall, c.cpu);
  };
  row("idle turn and round trip (floor)", idle);
  row("fl, empty page", flempty);
  row("fl, 100000 segments", flfull);
  row("overlay redisplay, empty page", ovempty);
  row("overlay redisplay, 100000 segments", ovfull);
  std::printf("ratios (wall)\n");
  std::printf("  overlay, full page / empty page  %8.3f  (must be within 1.2)\n", ovfull.wall / ovempty.wall);
  std::printf("  fl / overlay, empty page         %8.2f\n", flempty.wall / ovempty.wall);
  std::printf("  fl / overlay, full page          %8.2f\n", flfull.wall / ovfull.wall);
  std::printf("ratios (cpu)\n");
  std::printf("  overlay, full page / empty page  %8.3f\n", ovfull.cpu / ovempty.cpu);
  std::printf("  fl / overlay, full page          %8.2f\n", flfull.cpu / ovfull.cpu);
  destroy(0);
  return 0;
}
