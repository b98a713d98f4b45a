// The worker pool: threads that wait on one condition for a job and claim its bands from a shared counter.
//
// Bands are claimed one at a time in index order by whichever thread is free, so a job whose bands differ in
// cost still keeps every thread busy. The pool's fields are read and written under its mutex, apart from the
// band counter and the failure flag, which the threads of a running job share without it; the caller's wait
// for the last worker to finish, under the same mutex, orders every write of a band before the caller goes
// on.

#include "workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The pool's state. The mutex and conditions are plain POSIX objects so that nothing is destroyed at exit
// while a worker still waits on them.
struct poolstate {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards the fields below but next and failed
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;    // signalled when a job is posted or the workers stop
  pthread_cond_t idle = PTHREAD_COND_INITIALIZER;    // signalled when the last worker ends its part of a job
  int size = 0;                                      // threads a job uses, the caller included; 0 until read
  bool broken = false;                               // starting the threads failed; jobs run on the caller
  int started = 0;                                   // worker threads running
  pthread_t* threads = nullptr;                      // their handles, size - 1 of them once started
  unsigned long generation = 0;                      // counts jobs posted and stops, so a worker sees each
  unsigned long born = 0;                            // the count when the workers were started
  bool stopping = false;                             // the workers are to end rather than work
  bandfn fn = nullptr;                               // the job being run: its function,
  void* context = nullptr;                           // its argument
  int bands = 0;                                     // and its number of bands
  int busy = 0;                                      // workers that have not yet ended their part of it
  std::atomic<int> next{0};                          // the first band not yet claimed
  std::atomic<bool> failed{false};                   // a band threw: claim no more
  std::exception_ptr failure;                        // what it threw
};

poolstate pool;

// Runs bands of the current job until none is left, as participant p.
void work(int p) {
  for (;;) {
    if (pool.failed.load(std::memory_order_relaxed)) return;
    const int band = pool.next.fetch_add(1, std::memory_order_relaxed);
    if (band >= pool.bands) return;
    try {
      pool.fn(pool.context, band, p);
    } catch (...) {
      pthread_mutex_lock(&pool.lock);
      if (!pool.failure) pool.failure = std::current_exception();
      pthread_mutex_unlock(&pool.lock);
      pool.failed.store(true, std::memory_order_relaxed);
      return;
    }
  }
}

extern "C" void* worker(void* arg) {
  const int p = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
  pthread_mutex_lock(&pool.lock);
  // A job posted before this thread first ran is still seen: the count is compared with the one at start.
  unsigned long seen = pool.born;
  for (;;) {
    while (pool.generation == seen) pthread_cond_wait(&pool.wake, &pool.lock);
    seen = pool.generation;
    if (pool.stopping) break;
    pthread_mutex_unlock(&pool.lock);
    work(p);
    pthread_mutex_lock(&pool.lock);
    if (--pool.busy == 0) pthread_cond_signal(&pool.idle);
  }
  pthread_mutex_unlock(&pool.lock);
  return nullptr;
}

// Ends the workers and waits for them.
void stop() {
  if (pool.started == 0) return;
  pthread_mutex_lock(&pool.lock);
  pool.stopping = true;
  ++pool.generation;
  pthread_cond_broadcast(&pool.wake);
  pthread_mutex_unlock(&pool.lock);
  for (int k = 0; k < pool.started; ++k) pthread_join(pool.threads[k], nullptr);
  pool.started = 0;
  pool.stopping = false;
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
    pool.born = pool.generation;
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    while (pool.started < pool.size - 1 && error == 0) {
      error = pthread_create(&pool.threads[pool.started], &attr, worker,
                             reinterpret_cast<void*>(static_cast<std::intptr_t>(pool.started + 1)));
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
  if (bands > 1 && size() > 1 && !pool.broken && (pool.started > 0 || start())) {
    pthread_mutex_lock(&pool.lock);
    pool.fn = fn;
    pool.context = context;
    pool.bands = bands;
    pool.busy = pool.started;
    pool.next.store(0, std::memory_order_relaxed);
    pool.failed.store(false, std::memory_order_relaxed);
    pool.failure = nullptr;
    ++pool.generation;
    pthread_cond_broadcast(&pool.wake);
    pthread_mutex_unlock(&pool.lock);
    work(0);
    pthread_mutex_lock(&pool.lock);
    while (pool.busy > 0) pthread_cond_wait(&pool.idle, &pool.lock);
    std::exception_ptr failure = pool.failure;
    pool.failure = nullptr;
    pthread_mutex_unlock(&pool.lock);
    if (failure) std::rethrow_exception(failure);
    return;
  }
  for (int band = 0; band < bands; ++band) fn(context, band, 0);
}

}  // namespace workers
