// The worker pool: threads that take a job's bands from one shared claim word, spinning a little between jobs
// before they sleep.
//
// A plot arrives as a burst of requests a fraction of a millisecond apart, and waking a sleeping thread costs
// the poster a system call and the woken thread tens of microseconds before it runs (more on a virtual
// machine, where the wake-up is an interrupt between processors). So a worker that has finished its part of a
// job watches for the next one for spinning before it sleeps, and the caller wakes sleepers only when there
// are any; a caller that has run out of bands likewise watches the count of bands done before it sleeps. In a
// burst no job then costs a system call on either side.
//
// The claim word holds the job's generation, its number of bands and the next band to claim, so a worker
// that saw a job late cannot claim a band of the next one: its exchange fails once the generation has moved.
// A band claimed belongs to the current job, whose function and argument stay as they are until every band
// claimed is done, so they are read after the claim. The mutex guards only the starting and stopping of the
// threads and a band's exception.
//
// A job may be posted before its bands are counted: its claim word then says that it is being planned, and
// the workers that come count themselves in and watch the word until the caller has counted the bands for
// those present. On a machine with other work, a worker that watches for jobs can lose its processor to
// another program for a scheduler's time slice, and a band left for it would wait for it, or for another
// thread to finish its own band first, doubling the job's time.

#include "workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace workers {

namespace {

// A worker's stack: bands work on storage of their own, not on the stack, and every worker's stack counts
// against an address-space limit.
constexpr std::size_t stackbytes = 1 << 20;

// How long a thread watches for work before it sleeps: well past the time between two requests of a burst,
// host and wake-up included (about 0.1 ms on a quiet machine, with pauses of a few times that), and short
// enough that a server between bursts soon uses no processor. On a plot of a million points a watch of 3 ms
// was quicker than one of 1 ms or 0.3 ms, and any watch much quicker than none.
constexpr auto spinning = std::chrono::microseconds(3000);

// How long after a job's post present() waits for the workers that watch for jobs to come to it.
constexpr auto arriving = std::chrono::microseconds(4);

// The claim word: bits 0-19 the next band to claim, 20-39 the job's number of bands, 40-63 its generation.
constexpr int bandbits = 20;
constexpr std::uint64_t bandmask = (std::uint64_t{1} << bandbits) - 1;
// The number of bands that says that the job is still being planned, one past the most a job may have.
constexpr int planning = static_cast<int>(bandmask);
constexpr int maxbands = planning - 1;
constexpr std::uint64_t claimword(std::uint64_t generation, std::uint64_t bands, std::uint64_t next) {
  return generation << (2 * bandbits) | bands << bandbits | next;
}
constexpr std::uint32_t generationof(std::uint64_t w) {
  return static_cast<std::uint32_t>(w >> (2 * bandbits));
}
constexpr int bandsof(std::uint64_t w) {
  return static_cast<int>((w >> bandbits) & bandmask);
}
constexpr int nextof(std::uint64_t w) {
  return static_cast<int>(w & bandmask);
}
// Generations count modulo the 24 bits the claim word has for them.
constexpr std::uint32_t generationmask = (1u << 24) - 1;

// The pool's state. The mutex is a plain POSIX object so that nothing is destroyed at exit while a worker
// still runs.
struct poolstate {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards starting, stopping and failure
  int size = 0;                                      // threads a job uses, the caller included; 0 until read
  bool broken = false;                               // starting the threads failed; jobs run on the caller
  int started = 0;                                   // worker threads running
  pthread_t* threads = nullptr;                      // their handles, size - 1 of them once started
  bandfn fn = nullptr;                               // the current job's function,
  void* context = nullptr;                           // and its argument, written before its claim word
  std::atomic<std::uint64_t> claim{0};               // the current job: generation, bands, next band
  std::atomic<std::uint32_t> posted{0};              // the generation last posted; workers wait on it
  std::atomic<bool> stopping{false};                 // the workers are to end rather than work
  std::atomic<int> sleepers{0};                      // workers asleep on posted, or about to be
  std::atomic<std::uint32_t> done{0};                // bands of the current job ended, or given up
  std::atomic<bool> callerasleep{false};             // the caller sleeps on done, or is about to
  std::exception_ptr failure;                        // what a band of the current job threw
  std::atomic<std::uint64_t> arrivals{0};            // a job's generation, then the workers come to it
  bool sleptonpost = false;                          // the current job found a worker asleep
  std::chrono::steady_clock::time_point postedat;    // when the current job was posted
};

poolstate pool;

long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}

// Lets a sibling processor thread run while spinning.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether check() became true while spinning for the spinning time. Between short runs of checks the thread
// yields its processor: on a machine with no other work that returns at once, and on a busy one it lets the
// threads waiting for a processor run, the host that sends the next request among them, rather than keeping
// them from it. Spinning that starved the host took longer than sleeping when the machine was loaded.
template <typename F>
bool spinfor(F check) {
  const auto until = std::chrono::steady_clock::now() + spinning;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (check()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() > until) return false;
    sched_yield();
  }
}

// Counts this worker in to the job of the given generation, unless a later one has been posted since.
void arrive(std::uint32_t generation) {
  std::uint64_t a = pool.arrivals.load(std::memory_order_relaxed);
  while (a >> 32 == generation && !pool.arrivals.compare_exchange_weak(a, a + 1, std::memory_order_relaxed)) {
  }
}

// Ends the current job's bands that nobody has claimed yet and counts them as done; returns how many.
std::uint32_t giveup(std::uint32_t generation) {
  std::uint64_t w = pool.claim.load(std::memory_order_acquire);
  while (generationof(w) == generation && nextof(w) < bandsof(w)) {
    const std::uint64_t ended =
        claimword(generation, static_cast<std::uint64_t>(bandsof(w)), static_cast<std::uint64_t>(bandsof(w)));
    if (pool.claim.compare_exchange_weak(w, ended, std::memory_order_acq_rel))
      return static_cast<std::uint32_t>(bandsof(w) - nextof(w));
  }
  return 0;
}

// Counts n bands of the current job as done, and wakes the caller if that was the last and it sleeps.
void finished(std::uint32_t n, int bands) {
  if (n == 0) return;
  const std::uint32_t now = pool.done.fetch_add(n, std::memory_order_seq_cst) + n;
  if (now == static_cast<std::uint32_t>(bands) && pool.callerasleep.load(std::memory_order_seq_cst))
    futex(pool.done, FUTEX_WAKE_PRIVATE, INT_MAX);
}

// Runs bands of the job of the given generation until none is left to claim, as participant p. A job being
// planned counts the worker in, and the worker waits for its bands, which takes the caller a few
// microseconds; it yields its processor now and then meanwhile, in case it is the caller's.
void work(std::uint32_t generation, int p) {
  std::uint64_t w = pool.claim.load(std::memory_order_acquire);
  if (generationof(w) == generation && bandsof(w) == planning) {
    arrive(generation);
    for (int k = 1; generationof(w) == generation && bandsof(w) == planning; ++k) {
      if (k % 64 == 0)
        sched_yield();
      else
        relax();
      w = pool.claim.load(std::memory_order_acquire);
    }
  }
  for (;;) {
    if (generationof(w) != generation || nextof(w) >= bandsof(w)) return;
    if (!pool.claim.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) continue;
    const int bands = bandsof(w);
    try {
      pool.fn(pool.context, nextof(w), p);
    } catch (...) {
      pthread_mutex_lock(&pool.lock);
      if (!pool.failure) pool.failure = std::current_exception();
      pthread_mutex_unlock(&pool.lock);
      finished(1 + giveup(generation), bands);
      return;
    }
    finished(1, bands);
    w = pool.claim.load(std::memory_order_acquire);
  }
}

extern "C" void* worker(void* arg) {
  const int p = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  // A job posted before this thread first ran is still seen: the count was read before it started.
  std::uint32_t seen = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg) >> 32);
  for (;;) {
    auto posted = [&] { return pool.posted.load(std::memory_order_acquire) != seen; };
    if (!spinfor(posted)) {
      pool.sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (pool.posted.load(std::memory_order_seq_cst) == seen)
        futex(pool.posted, FUTEX_WAIT_PRIVATE, seen);
      // The poster woke one sleeper; each one woken wakes two more while any sleep, so the wake-ups spread
      // over the threads instead of all falling on the poster.
      if (pool.sleepers.fetch_sub(1, std::memory_order_seq_cst) > 1)
        futex(pool.posted, FUTEX_WAKE_PRIVATE, 2);
    }
    seen = pool.posted.load(std::memory_order_acquire);
    if (pool.stopping.load(std::memory_order_acquire)) break;
    work(seen, p);
  }
  return nullptr;
}

// Makes the generation the posted one and wakes up to wake of the workers that sleep; whether any did. Each
// wake-up costs the poster a few microseconds, so a job wakes one and leaves the others to it.
bool post(std::uint32_t generation, int wake) {
  pool.posted.store(generation, std::memory_order_seq_cst);
  if (pool.sleepers.load(std::memory_order_seq_cst) == 0) return false;
  futex(pool.posted, FUTEX_WAKE_PRIVATE, static_cast<std::uint32_t>(wake));
  return true;
}

std::uint32_t nextgeneration() {
  return (pool.posted.load(std::memory_order_relaxed) + 1) & generationmask;
}

// Ends the workers and waits for them.
void stop() {
  if (pool.started == 0) return;
  pool.stopping.store(true, std::memory_order_release);
  post(nextgeneration(), INT_MAX);
  for (int k = 0; k < pool.started; ++k) pthread_join(pool.threads[k], nullptr);
  pool.started = 0;
  pool.stopping.store(false, std::memory_order_relaxed);
}

// The CPUs this process may run on.
int cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online < maxthreads ? online : maxthreads) : 1;
}

// Starts the size - 1 workers with every signal blocked but the faults a thread raises itself; false, with
// one line and none running, when they cannot all be started.
bool start() {
  if (pool.threads == nullptr) pool.threads = new (std::nothrow) pthread_t[pool.size - 1];
  int error = pool.threads == nullptr ? ENOMEM : 0;
  sigset_t all, saved;
  sigfillset(&all);
  for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, fault);
  pthread_attr_t attr;
  if (error == 0) error = pthread_attr_init(&attr);
  if (error == 0) {
    pthread_attr_setstacksize(&attr, stackbytes);
    const std::uintptr_t born = pool.posted.load(std::memory_order_relaxed);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    while (pool.started < pool.size - 1 && error == 0) {
      const std::uintptr_t arg = born << 32 | static_cast<std::uintptr_t>(pool.started + 1);
      error = pthread_create(&pool.threads[pool.started], &attr, worker, reinterpret_cast<void*>(arg));
      if (error == 0) ++pool.started;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (error == 0) return true;
  std::fprintf(stderr,
               "hx5:workers: %d worker threads could not be started (%s); one thread does the work.\n",
               pool.size - 1, std::strerror(error));
  stop();
  pool.broken = true;
  return false;
}

// Whether jobs go to the workers, starting them at the first.
bool pooled() {
  return size() > 1 && !pool.broken && (pool.started > 0 || start());
}

// Makes the job of fn and context the current one, as the next generation, with the claim word given by
// its number of bands (planning while they are counted), and posts it; its generation.
std::uint32_t begin(bandfn fn, void* context, int bands) {
  const std::uint32_t generation = nextgeneration();
  pool.fn = fn;
  pool.context = context;
  pool.failure = nullptr;
  pool.done.store(0, std::memory_order_relaxed);
  pool.arrivals.store(std::uint64_t{generation} << 32, std::memory_order_relaxed);
  pool.claim.store(claimword(generation, static_cast<std::uint64_t>(bands), 0), std::memory_order_release);
  pool.postedat = std::chrono::steady_clock::now();
  pool.sleptonpost = post(generation, 1);
  return generation;
}

// Takes the current job's bands with the workers, waits until all are done and throws again what one threw.
void finish(std::uint32_t generation, int bands) {
  work(generation, 0);
  const auto ended = [&] {
    return pool.done.load(std::memory_order_acquire) == static_cast<std::uint32_t>(bands);
  };
  if (!spinfor(ended)) {
    pool.callerasleep.store(true, std::memory_order_seq_cst);
    for (std::uint32_t d;
         (d = pool.done.load(std::memory_order_seq_cst)) != static_cast<std::uint32_t>(bands);)
      futex(pool.done, FUTEX_WAIT_PRIVATE, d);
    pool.callerasleep.store(false, std::memory_order_relaxed);
  }
  pthread_mutex_lock(&pool.lock);
  std::exception_ptr failure = pool.failure;
  pool.failure = nullptr;
  pthread_mutex_unlock(&pool.lock);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int sizefrom(const char* text, int cpus) {
  if (text == nullptr) return cpus;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (end != text && *end == '\0' && errno == 0 && n >= 1 && n <= maxthreads) return static_cast<int>(n);
  std::fprintf(stderr, "hx5:workers: HX5_THREADS=%s is not a number of threads from 1 to %d; %d are used.\n",
               text, maxthreads, cpus);
  return cpus;
}

int size() {
  if (pool.size == 0) pool.size = sizefrom(std::getenv("HX5_THREADS"), cpus());
  return pool.size;
}

void resize(int n) {
  stop();
  delete[] pool.threads;
  pool.threads = nullptr;
  pool.broken = false;
  pool.size = n < 1 ? 1 : n > maxthreads ? maxthreads : n;
}

void run(int bands, bandfn fn, void* context) {
  if (bands > 1 && bands <= maxbands && pooled()) {
    finish(begin(fn, context, bands), bands);
    return;
  }
  for (int band = 0; band < bands; ++band) fn(context, band, 0);
}

void run(planfn plan, bandfn fn, void* context) {
  if (!pooled()) {
    const int bands = plan(context);
    for (int band = 0; band < bands; ++band) fn(context, band, 0);
    return;
  }
  const std::uint32_t generation = begin(fn, context, planning);
  int bands = 0;
  try {
    bands = std::clamp(plan(context), 0, maxbands);
  } catch (...) {
    pool.claim.store(claimword(generation, 0, 0), std::memory_order_release);
    throw;
  }
  pool.claim.store(claimword(generation, static_cast<std::uint64_t>(bands), 0), std::memory_order_release);
  finish(generation, bands);
}

int present() {
  if (pool.sleptonpost || pool.started == 0) return size();
  // The workers that watch for jobs come within a microsecond or two of the post, one after another as they
  // count themselves in; one that has not come a few microseconds on has lost its processor.
  const auto until = pool.postedat + arriving;
  const std::uint64_t expected = static_cast<std::uint64_t>(pool.started);
  for (int k = 0;; ++k) {
    const std::uint64_t a = pool.arrivals.load(std::memory_order_relaxed);
    const std::uint64_t come = a >> 32 == pool.posted.load(std::memory_order_relaxed) ? a & 0xffffffffu : 0;
    if (come >= expected || (k % 16 == 0 && std::chrono::steady_clock::now() > until)) {
      return 1 + static_cast<int>(come);
    }
    relax();
  }
}

}  // namespace workers
