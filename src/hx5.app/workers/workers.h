// Worker threads: the work of one request split into bands that run on every core the process may use.
//
// The main thread stays the only one that handles requests, runs the loop and talks to X and Cairo. A job is
// a function of a band index, run once for every band from 0 to n - 1; the caller takes part and returns only
// when every band is done, so a request that splits its work this way is complete before its reply. A job's
// bands must write disjoint memory and each band's result must not depend on which thread ran it, so that the
// bytes are those of one thread doing the bands in order.
//
// The threads are started at the first job of more than one band, once, and then wait for the next job; no
// lock is held between jobs. Their number, the caller included, is the number of CPUs the process may run
// on, or HX5_THREADS when that is a positive number; 1 runs every job on the caller with no thread at all.
// The workers block every signal that is sent to the process, so SIGTERM and the others stay with the main
// thread. The faults that a thread raises itself (SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP) stay unblocked:
// the kernel delivers them to the thread that faulted whatever its mask, so the transmit buffer's guard takes
// a worker's SIGBUS on the buffer as it takes the main thread's.
//
// Everything here is called from the main thread only.
#pragma once

namespace workers {

// The function a job runs for each band. participant, from 0 to size() - 1, names the thread that runs the
// band: 0 is the caller, and no two bands run at once with the same participant, so a band may use scratch
// storage of its participant's own.
using bandfn = void (*)(void* context, int band, int participant);

// The most threads a job uses, the caller included: at least 1.
int size();

// Runs fn(context, band, participant) for every band from 0 to bands - 1 and returns when all are done. A
// job of one band, or a pool of size 1, runs on the caller alone. An exception that a band throws stops the
// bands not yet begun and is thrown again here, once the others have ended; of several, one is thrown.
void run(int bands, bandfn fn, void* context);

// The same for a callable f(band, participant).
template <typename F>
void run(int bands, F& f) {
  run(
      bands, [](void* c, int band, int participant) { (*static_cast<F*>(c))(band, participant); }, &f);
}

// The function that chooses a job's number of bands once the job is posted (see the run below): it returns
// the number, from 0, and may call present().
using planfn = int (*)(void* context);

// Runs a job whose bands are counted only after it is posted: plan(context) runs on the caller while the
// workers come to the job, and then every band from 0 to the number it returns runs as in the run above. A
// thread that comes after the plan finds nothing left to take, so a job split among the threads present
// is not held up by one that the machine's other work keeps from its processor. An exception that plan
// throws is thrown again here, before any band has run.
void run(planfn plan, bandfn fn, void* context);

// The same for a callable p() that returns the number of bands.
template <typename P, typename F>
void run(P& p, F& f) {
  struct both {
    P& p;
    F& f;
  } c{p, f};
  run([](void* v) { return static_cast<both*>(v)->p(); },
      [](void* v, int band, int participant) { static_cast<both*>(v)->f(band, participant); }, &c);
}

// Within a plan: the threads that have come to the job so far, the caller included. Where the job found a
// worker asleep, every thread of the pool: a sleeper that the job woke takes tens of microseconds to come,
// far less than the share of a job that is worth the wake-up.
int present();

// Sets the pool's size, the caller included, for tests and benchmarks: the threads running are stopped and
// the next job of several bands starts n - 1 (n at least 1).
void resize(int n);

// The pool size that the text of HX5_THREADS gives on a process that may use cpus CPUs: cpus when text is
// null, the number when it is a positive decimal number up to maxthreads, otherwise cpus with one line.
int sizefrom(const char* text, int cpus);

// The most threads a pool may have, the caller included.
inline constexpr int maxthreads = 1024;

}  // namespace workers
