// The worker pool: every band runs once and is done before the job returns, no participant runs two bands at
// once, a band's exception reaches the caller, the workers' signal masks, and the pool's size.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sanitized.h"
#include "workers.h"

namespace {

// Restores the pool's size at the end of a test that changes it.
struct sized {
  explicit sized(int n) : before(workers::size()) { workers::resize(n); }
  ~sized() { workers::resize(before); }
  int before;
};

// Waits up to ten seconds for count to reach n; false if it never does.
bool await(const std::atomic<int>& count, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count.load() < n)
    if (std::chrono::steady_clock::now() > until) return false;
  return true;
}

// The process's processor time so far, in seconds.
double cputime() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

TEST(Workers, EveryBandRunsOnceBeforeTheJobReturns) {
  struct jobcase {
    int threads;
    int bands;
  };
  const jobcase cases[] = {{1, 5}, {2, 1}, {2, 7}, {3, 100}, {4, 4}, {8, 3}, {8, 1000}, {5, 0}};
  for (const jobcase& c : cases) {
    sized pool(c.threads);
    // The second job on the same threads finds them waiting, the first one starts them.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.bands));
      std::vector<std::atomic<bool>> inside(static_cast<std::size_t>(c.threads));
      std::atomic<int> overlaps{0};
      std::atomic<int> strays{0};
      const std::thread::id caller = std::this_thread::get_id();
      auto band = [&](int b, int p) {
        if (p < 0 || p >= c.threads || (p == 0) != (std::this_thread::get_id() == caller)) {
          ++strays;
          return;
        }
        if (inside[p].exchange(true)) ++overlaps;
        // Some work, so that the bands overlap in time and a caller that returned early would be caught.
        volatile double sink = 0;
        for (int k = 0; k < 2000 * (1 + b % 7); ++k) sink = sink + k;
        ++runs[b];
        inside[p] = false;
      };
      workers::run(c.bands, band);
      const std::string where = std::to_string(c.bands) + " bands on " + std::to_string(c.threads) +
                                " threads, round " + std::to_string(round);
      for (int b = 0; b < c.bands; ++b) ASSERT_EQ(runs[b].load(), 1) << "band " << b << ", " << where;
      EXPECT_EQ(overlaps.load(), 0) << where;
      EXPECT_EQ(strays.load(), 0) << "a band ran on the wrong thread or with a bad participant, " << where;
    }
  }
}

TEST(Workers, EveryThreadTakesPartAtOnce) {
  // Each band waits until all four participants are inside one: only four threads running at the same time
  // get past it.
  sized pool(4);
  std::atomic<int> entered{0};
  std::vector<std::thread::id> ids(4);
  bool met[4] = {};
  auto band = [&](int, int p) {
    ids[p] = std::this_thread::get_id();
    ++entered;
    met[p] = await(entered, 4);
  };
  workers::run(4, band);
  for (int p = 0; p < 4; ++p) EXPECT_TRUE(met[p]) << "participant " << p;
  for (int p = 1; p < 4; ++p) EXPECT_NE(ids[p], ids[0]);
  EXPECT_EQ(ids[0], std::this_thread::get_id());
}

TEST(Workers, ThreadsAsleepOrSpinningAllTakePart) {
  // Between jobs the workers first watch for the next one and then sleep; a job posted at any moment of that,
  // right after the last one, a little later, or long after they fell asleep, must reach every one of them.
  sized pool(4);
  for (const int pause : {0, 50, 200, 400, 2000, 20000}) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
      std::atomic<int> entered{0};
      bool met[4] = {};
      auto band = [&](int, int p) {
        ++entered;
        met[p] = await(entered, 4);
      };
      workers::run(4, band);
      for (int p = 0; p < 4; ++p) EXPECT_TRUE(met[p]) << "participant " << p << " after " << pause << " us";
    }
  }
}

TEST(Workers, JobsInABurstRunEachBandOnce) {
  // Thousands of short jobs one after another, so that workers still leaving one job meet the next: a band
  // run twice, one left out, or a job that returns before its bands are done shows in the counts, which
  // each job checks and clears before the next.
  for (const int threads : {2, 8}) {
    sized pool(threads);
    constexpr int jobs = 3000;
    std::vector<std::atomic<int>> runs(64);
    int wrong = 0;
    for (int j = 0; j < jobs; ++j) {
      const int bands = 2 + j % 63;
      auto band = [&](int b, int) { ++runs[static_cast<std::size_t>(b)]; };
      workers::run(bands, band);
      for (int b = 0; b < 64; ++b) {
        if (runs[static_cast<std::size_t>(b)].exchange(0) != (b < bands ? 1 : 0)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << threads << " threads";
  }
}

TEST(Workers, APlannedJobRunsEveryBandItsPlanCountsAfterThePlan) {
  // The plan's count takes the place of a job's bands: each band runs once, none before the plan has
  // returned, although the workers come to the job while it runs; and present() never counts more threads
  // than the pool has. Short jobs in a row have the workers still leaving one when the next is planned.
  for (const int threads : {1, 3, 8}) {
    sized pool(threads);
    for (int j = 0; j < 400; ++j) {
      const int bands = j % 4 == 3 ? 0 : 1 + j % 23;
      std::vector<std::atomic<int>> runs(32);
      std::atomic<bool> planned{false};
      std::atomic<int> early{0};
      int present = 0;
      auto plan = [&] {
        present = workers::present();
        // Some work while the workers come, as the band split does.
        volatile double sink = 0;
        for (int k = 0; k < 500 * (j % 5); ++k) sink = sink + k;
        planned = true;
        return bands;
      };
      auto band = [&](int b, int) {
        if (!planned) ++early;
        ++runs[static_cast<std::size_t>(b)];
      };
      workers::run(plan, band);
      const std::string where = "job " + std::to_string(j) + " on " + std::to_string(threads) + " threads";
      ASSERT_TRUE(planned) << where;
      EXPECT_GE(present, 1) << where;
      EXPECT_LE(present, threads) << where;
      EXPECT_EQ(early.load(), 0) << where;
      for (int b = 0; b < 32; ++b)
        ASSERT_EQ(runs[b].load(), b < bands ? 1 : 0) << "band " << b << ", " << where;
    }
  }
}

TEST(Workers, APlanCountsTheWorkersAsTheyCome) {
  // Right after a job the workers watch for the next, and each counts itself in to it as it comes: a plan
  // that asks until all have come finds every one. After a pause that sent them to sleep, present() counts
  // them all at once, as the job woke them.
  sized pool(4);
  auto nothing = [](int, int) {};
  workers::run(4, nothing);
  int found = 0;
  auto waiting = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((found = workers::present()) < 4 && std::chrono::steady_clock::now() < until) {
    }
    return 4;
  };
  workers::run(waiting, nothing);
  EXPECT_EQ(found, 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto once = [&] {
    found = workers::present();
    return 0;
  };
  workers::run(once, nothing);
  EXPECT_EQ(found, 4);
}

TEST(Workers, APlansExceptionReachesTheCallerBeforeAnyBand) {
  for (const int threads : {1, 4}) {
    sized pool(threads);
    std::atomic<int> ran{0};
    auto band = [&](int, int) { ++ran; };
    auto failing = []() -> int { throw std::bad_alloc(); };
    EXPECT_THROW(workers::run(failing, band), std::bad_alloc) << threads << " threads";
    EXPECT_EQ(ran.load(), 0) << threads << " threads";
    // The workers that came to the job do not wait on for its bands: once they have watched for the next
    // job a while they sleep, and the process uses next to no processor time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = cputime();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(cputime() - before, 0.025) << threads << " threads";
    auto four = [] { return 4; };
    workers::run(four, band);
    EXPECT_EQ(ran.load(), 4) << threads << " threads";
  }
}

TEST(Workers, ABandsExceptionReachesTheCallerAndThePoolGoesOn) {
  for (const int threads : {1, 4}) {
    sized pool(threads);
    std::atomic<int> after{0};
    auto failing = [&](int b, int) {
      if (b == 5) throw std::bad_alloc();
    };
    EXPECT_THROW(workers::run(64, failing), std::bad_alloc) << threads << " threads";
    auto counting = [&](int, int) { ++after; };
    workers::run(64, counting);
    EXPECT_EQ(after.load(), 64) << threads << " threads";
  }
}

TEST(Workers, WorkersBlockEverySignalButTheFaultsTheyRaise) {
  sized pool(3);
  std::atomic<int> entered{0};
  sigset_t masks[3];
  auto band = [&](int, int p) {
    pthread_sigmask(SIG_BLOCK, nullptr, &masks[p]);
    ++entered;
    await(entered, 3);
  };
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  workers::run(3, band);
  ASSERT_EQ(entered.load(), 3);
  for (int p = 1; p < 3; ++p) {
    for (const int sent :
         {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGPIPE, SIGIO})
      EXPECT_EQ(sigismember(&masks[p], sent), 1) << "signal " << sent << " in participant " << p;
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL})
      EXPECT_EQ(sigismember(&masks[p], fault), 0) << "signal " << fault << " in participant " << p;
  }
  // The caller's own mask is left as it was.
  for (const int sig : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD})
    EXPECT_EQ(sigismember(&masks[0], sig), sigismember(&before, sig)) << "signal " << sig;
}

TEST(Workers, SizeFromTheEnvironmentText) {
  struct textcase {
    const char* text;
    int want;  // with 6 CPUs
    bool line;
  };
  const textcase cases[] = {
      {nullptr, 6, false}, {"1", 1, false},  {"8", 8, false},   {"1024", 1024, false},
      {"0", 6, true},      {"-2", 6, true},  {"", 6, true},     {"four", 6, true},
      {"4x", 6, true},     {"2.5", 6, true}, {"1025", 6, true}, {"99999999999999999999", 6, true},
  };
  for (const textcase& c : cases) {
    const std::string shown = c.text == nullptr ? "(unset)" : c.text;
    testing::internal::CaptureStderr();
    EXPECT_EQ(workers::sizefrom(c.text, 6), c.want) << shown;
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.line) {
      EXPECT_EQ(lines.rfind("hx5:", 0), 0u) << shown << ": " << lines;
      EXPECT_EQ(lines.find('\n'), lines.size() - 1) << shown << ": " << lines;
    } else {
      EXPECT_EQ(lines, "") << shown;
    }
  }
}

// The size a fresh process finds: HX5_THREADS when set, otherwise the CPUs it may run on.
TEST(WorkersDeathTest, SizeIsTheCpusAllowedOrTheEnvironments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_EQ(setenv("HX5_THREADS", "3", 1), 0);
  EXPECT_EXIT(std::exit(workers::size() == 3 ? 0 : 1), testing::ExitedWithCode(0), "") << "HX5_THREADS=3";
  ASSERT_EQ(unsetenv("HX5_THREADS"), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU: no smaller set to restrict the process to";
  // Two of the allowed CPUs.
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  EXPECT_EXIT(
      {
        if (sched_setaffinity(0, sizeof two, &two) != 0) std::exit(2);
        std::exit(workers::size() == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "")
      << "restricted to two CPUs";
}

// Threads that cannot be started, here for want of address space for their stacks, leave the work to the
// caller with one line, and every band is still done.
TEST(WorkersDeathTest, ThreadsThatCannotStartLeaveTheWorkToTheCaller) {
  if (testsupport::sanitized) GTEST_SKIP() << "the sanitizers' runtime needs address space of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        workers::resize(8);
        std::vector<int> runs(100);
        // The process's size now, in pages, and a limit that leaves less than one worker's stack above it.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (256 << 10);
        rlimit small;
        small.rlim_cur = small.rlim_max = limit;
        if (pages == 0 || setrlimit(RLIMIT_AS, &small) != 0) std::exit(2);
        auto band = [&](int b, int p) { runs[b] += p == 0 ? 1 : 100; };
        workers::run(100, band);
        for (int r : runs)
          if (r != 1) std::exit(3);
        std::exit(workers::size() == 8 ? 0 : 4);
      },
      testing::ExitedWithCode(0),
      "^hx5:workers: 7 worker threads could not be started [^\n]*one thread does the work.\n$");
}

}  // namespace
