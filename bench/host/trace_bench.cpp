// What the trace costs a host: a dr of six polylines of 200 points and an ru, each through the library with
// the trace off and on, in interleaved rounds of one run; medians and the ratio of on to off are printed.
// The trace goes to a file in /tmp, flushed after every request as the library does.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hx5host.hpp"
#include "xserver.h"

namespace {

constexpr int rounds = 11;
constexpr int perround = 300;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "trace_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename F>
double timed(int n, F f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (const char* d = std::getenv("DISPLAY"); d == nullptr || *d == '\0') testsupport::startxserver(false);
  hx5host::session s;
  hx5host::options o;
  o.stderrpath = "/dev/null";
  if (hx5host::status st = s.start(o); !st) die(st.message);
  std::int32_t result = 0;
  if (hx5host::status st = s.cr(0, {0.1f, 0.1f, 0.4f, 0.3f}, result); !st) die(st.message);

  std::vector<std::vector<float>> xs(6), ys(6);
  std::vector<hx5host::polyline> lines;
  for (int k = 0; k < 6; ++k) {
    for (int i = 0; i < 200; ++i) {
      xs[static_cast<std::size_t>(k)].push_back(static_cast<float>(i) / 200);
      ys[static_cast<std::size_t>(k)].push_back(0.3f + 0.05f * static_cast<float>(k) *
                                                           std::sin(static_cast<float>(i) / 20));
    }
    lines.push_back({1, static_cast<std::int16_t>(k + 1), 1, xs[static_cast<std::size_t>(k)],
                     ys[static_cast<std::size_t>(k)]});
  }
  auto dr = [&] {
    if (hx5host::status st = s.dr(lines, result); !st) die(st.message);
  };
  hx5host::usage u;
  auto ru = [&] {
    if (hx5host::status st = s.ru(u); !st) die(st.message);
  };
  const std::string trace = "/tmp/hx5-trace-bench-" + std::to_string(getpid()) + ".hx5";
  auto on = [&] {
    if (hx5host::status st = s.trace(trace); !st) die(st.message);
  };
  auto off = [&] { s.trace(""); };

  std::vector<double> droff, dron, ruoff, ruon;
  for (int r = 0; r < rounds; ++r) {
    off();
    droff.push_back(timed(perround, dr));
    ruoff.push_back(timed(perround, ru));
    on();
    dron.push_back(timed(perround, dr));
    ruon.push_back(timed(perround, ru));
  }
  off();
  std::printf("trace cost, median of %d interleaved rounds of %d requests\n", rounds, perround);
  const double a = median(droff), b = median(dron), c = median(ruoff), d = median(ruon);
  std::printf("  dr, 6 x 200 points  off %8.2f us  on %8.2f us  %5.2fx\n", a, b, b / a);
  std::printf("  ru                  off %8.2f us  on %8.2f us  %5.2fx\n", c, d, d / c);
  std::remove(trace.c_str());
  std::remove((trace + ".values").c_str());
  if (hx5host::status st = s.stop(); !st) die(st.message);
  return 0;
}
