// Start-up: from starting a session to the server's ready post, and on to a first plot (a box with ticks,
// flushed), against spawning xdpyinfo, a small client that connects to the same display and queries it, and
// /bin/true. The four are measured in interleaved rounds of one run; medians and ratios are printed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hx5host.hpp"
#include "xserver.h"

extern char** environ;

namespace {

constexpr int rounds = 31;

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds from spawning the program, with its output discarded, to reaping it.
double spawned(const char* path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path), nullptr};
  const auto t0 = clock_type::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &fa, nullptr, argv, environ) != 0) die(std::string("cannot spawn ") + path);
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = ms(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(std::string(path) + " failed");
  return t;
}

// Milliseconds to the ready post, and to the first plot shown: cr, st, er, the box and its ticks, fl.
struct startfigures {
  double ready;
  double plot;
};

startfigures started() {
  hx5host::session s;
  hx5host::options o;
  o.stderrpath = "/dev/null";
  const auto t0 = clock_type::now();
  if (hx5host::status st = s.start(o); !st) die(st.message);
  const double ready = ms(t0);
  std::int32_t r = 0;
  const float red[] = {1, 0}, green[] = {1, 0}, blue[] = {1, 0};
  std::vector<float> x{0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, y{0.1f, 0.1f, 0.9f, 0.9f, 0.1f};
  std::vector<std::vector<float>> tx, ty;
  for (int i = 1; i < 10; ++i) {
    const float at = 0.1f + 0.08f * static_cast<float>(i);
    tx.push_back({at, at});
    ty.push_back({0.1f, 0.12f});
    tx.push_back({0.1f, 0.12f});
    ty.push_back({at, at});
  }
  std::vector<hx5host::polyline> lines{{1, 1, 1, x, y}};
  for (std::size_t i = 0; i < tx.size(); ++i) lines.push_back({1, 1, 1, tx[i], ty[i]});
  if (!s.cr(0, {0.1f, 0.1f, 0.6f, 0.4f}, r) || r != 0) die("cr failed");
  if (!s.st(1, 1, 1, red, green, blue, r) || !s.er(0, r) || !s.dr(lines, r) || !s.fl(r))
    die("drawing failed");
  const double plot = ms(t0);
  if (hx5host::status st = s.stop(); !st) die(st.message);
  return {ready, plot};
}

}  // namespace

int main() {
  if (const char* d = std::getenv("DISPLAY"); d == nullptr || *d == '\0') testsupport::startxserver(false);
  const char* xdpyinfo = "/usr/bin/xdpyinfo";
  if (access(xdpyinfo, X_OK) != 0) die("needs /usr/bin/xdpyinfo (package x11-utils)");
  started();
  spawned(xdpyinfo);
  std::vector<double> tready, tplot, tinfo, ttrue;
  for (int i = 0; i < rounds; ++i) {
    const startfigures f = started();
    tready.push_back(f.ready);
    tplot.push_back(f.plot);
    tinfo.push_back(spawned(xdpyinfo));
    ttrue.push_back(spawned("/bin/true"));
  }
  const double ready = median(tready), plot = median(tplot), info = median(tinfo), none = median(ttrue);
  std::printf("start-up, median of %d interleaved rounds\n", rounds);
  std::printf("  spawning /bin/true        %8.2f ms\n", none);
  std::printf("  spawning xdpyinfo         %8.2f ms\n", info);
  std::printf("  start to ready post       %8.2f ms  %5.2fx xdpyinfo  %5.1fx /bin/true\n", ready,
              ready / info, ready / none);
  std::printf("  start to first plot (fl)  %8.2f ms  %5.2fx xdpyinfo\n", plot, plot / info);
  return 0;
}
