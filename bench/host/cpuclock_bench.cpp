// The CPU reading behind the request statistics: getrusage against the process CPU clock, the same clock
// named by the process's id, and the main thread's own clock, their costs side by side in interleaved rounds
// with a system call that does nothing, which is the floor under each of them, and whether getrusage and the
// process clock give the same total. Every one of them is a system call. For the agreement
// each clock reading is bracketed by two getrusage readings while the process burns CPU between them; the
// clock must lie between its brackets, give or take the microsecond that getrusage truncates from each of its
// user and system parts.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int rounds = 15;
constexpr int perround = 20000;

double seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <typename F>
double nanoseconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < perround; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / perround;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  rusage u{};
  timespec t{};
  auto byusage = [&] { getrusage(RUSAGE_SELF, &u); };
  auto byclock = [&] { clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t); };
  clockid_t own = CLOCK_PROCESS_CPUTIME_ID;
  if (clock_getcpuclockid(getpid(), &own) != 0) std::printf("  no clock id for the process's own id\n");
  auto bypid = [&] { clock_gettime(own, &t); };
  auto bythread = [&] { clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t); };
  auto bynothing = [] { syscall(SYS_getppid); };
  std::vector<double> tusage, tclock, tpid, tthread, tnothing;
  for (int r = 0; r < rounds; ++r) {
    tusage.push_back(nanoseconds(byusage));
    tclock.push_back(nanoseconds(byclock));
    tpid.push_back(nanoseconds(bypid));
    tthread.push_back(nanoseconds(bythread));
    tnothing.push_back(nanoseconds(bynothing));
  }
  const double a = median(tusage), b = median(tclock), p = median(tpid), th = median(tthread),
               z = median(tnothing);
  std::printf("CPU reading, median of %d interleaved rounds of %d\n", rounds, perround);
  std::printf("  getrusage                 %8.1f ns\n", a);
  std::printf("  process CPU clock         %8.1f ns  %5.2fx getrusage\n", b, b / a);
  std::printf("  the clock of the pid      %8.1f ns  %5.2fx getrusage\n", p, p / a);
  std::printf("  thread CPU clock          %8.1f ns  %5.2fx getrusage\n", th, th / a);
  std::printf("  a call that does nothing  %8.1f ns  %5.2fx getrusage\n", z, z / a);

  // Agreement: 2,000 brackets over work of a few microseconds to a few milliseconds, system time included.
  constexpr double slack = 2e-6;
  int outside = 0;
  double worst = 0;  // the largest distance of a clock reading from the middle of its brackets
  volatile double sink = 0;
  for (int i = 0; i < 2000; ++i) {
    for (int k = 0; k < (i % 50) * 200; ++k) sink = sink + k * 1e-9;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    getrusage(RUSAGE_SELF, &after);
    const double c = seconds(t), lo = seconds(before) - slack, hi = seconds(after) + slack;
    if (c < lo || c > hi) ++outside;
    worst = std::max(worst, std::abs(c - 0.5 * (seconds(before) + seconds(after))));
  }
  std::printf(
      "  agreement: %d of 2000 clock readings outside their getrusage brackets (+-%.0f us), largest distance "
      "from the middle of the brackets %.1f us\n",
      outside, slack * 1e6, worst * 1e6);
  return outside == 0 ? 0 : 1;
}
