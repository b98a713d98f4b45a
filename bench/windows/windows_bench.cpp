// The cost of showing a page: fl until the picture is on the X server, against one overlay-only redisplay
// (the crosshair's redraw at a pointer move, rubber band included) on a 1280 by 768 window, with an empty
// page and with a page of 100,000 line segments. The two pages are two windows side by side, measured in
// alternate rounds, so that the machine's load weighs on both alike. Prints medians and their ratios.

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

constexpr int rounds = 100;       // timed repetitions of each measurement
constexpr int warmup = 20;        // untimed repetitions before them
constexpr int segments = 100000;  // line segments on the full page
constexpr int emptyslot = 0;      // the window with the empty page
constexpr int fullslot = 1;       // the window with the segments

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpums() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// Wall-time median and this process's median CPU time of one step, in milliseconds.
struct cost {
  double wall;
  double cpu;
};

// One turn of the loop runs the display pass; the round trip waits until the server has done it all.
void showandwait() {
  platform::runonce(platform::defaultmode, 0);
  platform::syncdisplay();
}

// Times step(slot, round) on the two windows in alternate rounds.
template <typename F>
void timeboth(F&& step, cost& empty, cost& full) {
  std::vector<double> wall[2];
  std::vector<double> cpu[2];
  for (int i = 0; i < 2 * (rounds + warmup); ++i) {
    const int which = i % 2;
    const int slot = which == 0 ? emptyslot : fullslot;
    const double c0 = cpums();
    const auto t0 = std::chrono::steady_clock::now();
    step(slot, i / 2);
    const auto t1 = std::chrono::steady_clock::now();
    if (i < 2 * warmup) continue;
    cpu[which].push_back(cpums() - c0);
    wall[which].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  empty = {median(wall[0]), median(cpu[0])};
  full = {median(wall[1]), median(cpu[1])};
}

// A whole-page fl: everything marked, as after er, so that the upload takes the whole bitmap.
void flushstep(int slot, int) {
  gc[slot]->markall();
  flush(slot);
  showandwait();
}

void overlaystep(int slot, int i) {
  cx = static_cast<float>(100 + 7 * (i % 100)) / width;
  cy = static_cast<float>(100 + 5 * (i % 100)) / width;
  cv[slot]->setNeedsDisplay(true);
  showandwait();
}

// The floor: a turn with nothing to draw and the round trip.
void idlestep(int, int) {
  showandwait();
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
  create(emptyslot, 0.0f, 0.05f, 0.5f, 0.35f);
  create(fullslot, 0.5f, 0.05f, 1.0f, 0.35f);
  drawsegments(gc[fullslot]->context());
  for (int i = 0; i < 20; ++i) showandwait();

  cost idle{};
  cost unused{};
  timeboth(idlestep, idle, unused);
  cost flempty{};
  cost flfull{};
  timeboth(flushstep, flempty, flfull);
  for (int s : {emptyslot, fullslot}) cv[s]->setOpts(cursoropt::crosshair | cursoropt::rubberband);
  cost ovempty{};
  cost ovfull{};
  timeboth(overlaystep, ovempty, ovfull);

  std::printf(
      "window 1280x768, %d rounds each; medians in ms: wall until the X server is done, cpu of this "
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
  std::printf("ratios\n");
  std::printf("  overlay, full page / empty page   wall %6.3f  cpu %6.3f  (must be within 1.2)\n",
              ovfull.wall / ovempty.wall, ovfull.cpu / ovempty.cpu);
  std::printf("  fl / overlay, empty page          wall %6.2f  cpu %6.2f\n", flempty.wall / ovempty.wall,
              flempty.cpu / ovempty.cpu);
  std::printf("  fl / overlay, full page           wall %6.2f  cpu %6.2f\n", flfull.wall / ovfull.wall,
              flfull.cpu / ovfull.cpu);
  destroy(emptyslot);
  destroy(fullslot);
  return 0;
}
