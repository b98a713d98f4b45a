// A host session: the server process, its waits and the request-and-post handshake. Starting and stopping
// the server are in start.cpp.

#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "internal.h"

namespace hx5host::detail {

status fail(errc code, std::string message) {
  return status{code, std::move(message)};
}

std::string syserror(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace hx5host::detail

namespace hx5host {

namespace {

namespace wire = hx5::wire;

// Waits on the semaphore are cut into slices of at most this length, so that a server that dies is noticed
// within one slice rather than at the end of the time-out. Between two slices the server's standard error
// is drained. A wait begins with a whole slice: a timer that expires after the CPU's next one (the
// scheduler's tick, every 4 ms at 250 Hz) is only queued, but one that expires first has the CPU's timer
// device set for it, and set again when the post cancels it, which on a virtual machine made every round
// trip half as long again or more. A slice that finds lines in the pipe makes the next one short, and the
// slices double again while the pipe stays empty, so that a burst of diagnostics is read before it fills
// the pipe.
constexpr long sliceus = 20000;
constexpr long burstsliceus = 1000;

using detail::fail;
using detail::syserror;

// A description of a wait status, for messages.
std::string describe(int ws) {
  if (ws < 0) return "an unknown status";
  if (WIFEXITED(ws)) return "exit status " + std::to_string(WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) {
    const char* n = ::strsignal(WTERMSIG(ws));
    return "signal " + std::to_string(WTERMSIG(ws)) + (n != nullptr ? std::string(" (") + n + ")" : "");
  }
  return "wait status " + std::to_string(ws);
}

timespec monotonicnow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec addus(timespec t, long us) {
  t.tv_sec += us / 1000000;
  t.tv_nsec += (us % 1000000) * 1000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void session::state::release() {
  if (buf != nullptr) ::munmap(buf, size);
  buf = nullptr;
  shm.reset();
  sock.reset();
  if (sem != SEM_FAILED) ::sem_close(sem);
  sem = SEM_FAILED;
  if (!name.empty()) {
    // The server removes both names itself when its start-up fails; ENOENT is no error then.
    ::sem_unlink(name.c_str());
    ::shm_unlink(name.c_str());
  }
  errors.reset();
  running = false;
}

bool session::state::reaped() {
  if (waitstatus >= 0 || pid < 0) return true;
  int ws = 0;
  pid_t r;
  do r = ::waitpid(pid, &ws, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid) {
    waitstatus = ws;
    return true;
  }
  if (r < 0) {
    // ECHILD: someone else reaped it (SIGCHLD ignored); it has ended with an unknown status.
    waitstatus = INT_MAX;
    return true;
  }
  return false;
}

bool session::state::reapwithin(int ms) {
  const timespec deadline = addus(monotonicnow(), static_cast<long>(ms) * 1000);
  long pause = 200;
  while (!reaped()) {
    if (!before(monotonicnow(), deadline)) return false;
    if (errors) errors->drain();
    ::usleep(static_cast<useconds_t>(pause));
    if (pause < 10000) pause *= 2;
  }
  return true;
}

void session::state::kill() {
  if (!reaped()) {
    ::kill(pid, SIGKILL);
    int ws = 0;
    pid_t r;
    do r = ::waitpid(pid, &ws, 0);
    while (r < 0 && errno == EINTR);
    waitstatus = r == pid ? ws : INT_MAX;
  }
}

void session::state::drained() {
  if (errors) errors->finish();
}

std::string session::state::ended() const {
  return "the server ended with " + describe(waitstatus == INT_MAX ? -1 : waitstatus);
}

status session::state::awaitpost(std::string_view what, int timeoutms) {
  const timespec start = monotonicnow();
  const timespec deadline = addus(start, static_cast<long>(timeoutms) * 1000);
  long length = sliceus;
  for (timespec now = start;; now = monotonicnow()) {
    timespec slice = addus(now, length);
    if (timeoutms > 0 && before(deadline, slice)) slice = deadline;
    if (::sem_clockwait(sem, CLOCK_MONOTONIC, &slice) == 0) {
      // What the server wrote before its post reaches the handler before the caller sees the answer. Without
      // a handler the lines would only be dropped, and the read would cost every answer a system call: the
      // pipe is then read only between slices and when the server has ended.
      if (errors && errors->handled()) errors->drain();
      return {};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != ETIMEDOUT) return fail(errc::system, syserror("waiting for " + std::string(what), err));
    length = errors && errors->drain() ? burstsliceus : std::min(2 * length, sliceus);
    // A post that came just before the server ended still counts.
    if (reaped()) {
      if (::sem_trywait(sem) == 0) {
        if (errors) errors->drain();
        return {};
      }
      return fail(errc::exited, ended() + " while waiting for " + std::string(what));
    }
    if (timeoutms > 0 && !before(monotonicnow(), deadline))
      return fail(errc::timeout,
                  "no post for " + std::string(what) + " within " + std::to_string(timeoutms) + " ms");
  }
}

// Never blocks: the server has read every earlier datagram before its post, so the socket's queue is empty
// whenever the protocol is kept.
status session::state::send(const std::string& what) {
  for (;;) {
    const char wake = 'w';
    if (::send(sock.get(), &wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ECONNREFUSED || err == ENOTCONN) {
      // The port is gone: the server has ended or is about to.
      if (reapwithin(opts.stoptimeout)) return fail(errc::exited, ended() + " before " + what);
      return fail(errc::exited, "the server's port is gone before " + what);
    }
    return fail(errc::system, syserror("sending " + what, err));
  }
}

status session::state::ready(const std::string& what) const {
  if (!running) return fail(errc::state, what + ": the session is not running");
  if (outofstep)
    return fail(errc::state, what + ": the session is out of step after a time-out; only stop() is left");
  return {};
}

unsigned char* session::buffer() const {
  return s->buf;
}

std::size_t session::size() const {
  return s->size;
}

const std::string& session::name() const {
  return s->name;
}

pid_t session::pid() const {
  return s->pid;
}

status session::send() {
  if (!s->running) return fail(errc::state, "send: the session is not running");
  return s->send("a raw request");
}

status session::awaitpost(int timeoutms) {
  if (!s->running) return fail(errc::state, "awaitpost: the session is not running");
  return s->awaitpost("a post", timeoutms);
}

status session::exchange() {
  if (!s->running) return fail(errc::state, "exchange: the session is not running");
  if (status r = s->send("a raw request"); !r) return r;
  return s->awaitpost("the answer to a raw request", s->opts.requesttimeout);
}

int session::waitstatus() const {
  if (s->waitstatus == INT_MAX) return -1;
  return s->waitstatus;
}

}  // namespace hx5host