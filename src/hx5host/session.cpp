// A host session: the names, the server process and its standard error, and the request-and-post handshake.

#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "internal.h"

extern char** environ;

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

status fail(errc code, std::string message) {
  return status{code, std::move(message)};
}

std::string syserror(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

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

// A name that no other session of this or another process uses: pid, a counter and a random part.
std::string freshname() {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 rng{std::random_device{}()};
  return "/hx5-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(rng() % 1000000000u);
}

std::string spawnerror(const std::string& path, int err) {
  switch (err) {
    case ENOENT:
      return "server program " + path + " not found";
    case EACCES:
      return "server program " + path + " is not executable (permission denied)";
    case ENOEXEC:
      return "server program " + path + " is not an executable file";
    default:
      return syserror("cannot start server program " + path, err);
  }
}

// The spawn attributes and file actions, destroyed however start() leaves.
struct spawnsetup {
  posix_spawn_file_actions_t actions;  // the standard error's redirection, and no other descriptor
  posix_spawnattr_t attr;              // the signal mask and dispositions
  spawnsetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~spawnsetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  spawnsetup(const spawnsetup&) = delete;
  spawnsetup& operator=(const spawnsetup&) = delete;
};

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

session::session() : s(std::make_unique<state>()) {}

session::~session() {
  stop();
}

status session::start(const options& opts) {
  state& st = *s;
  if (st.running || st.pid >= 0) return fail(errc::state, "start: a session starts once");
  if (opts.size < wire::hdr::size)
    return fail(errc::argument, "start: a buffer of " + std::to_string(opts.size) +
                                    " bytes cannot hold the " + std::to_string(wire::hdr::size) +
                                    "-byte request header");
  st.opts = opts;
  st.size = opts.size;
  if (st.opts.server.empty()) {
    if (status r = detail::pickserver(detail::serverplaces(), st.opts.server); !r) {
      r.message = "start: " + r.message;
      return r;
    }
  }
  // Undoes a start that does not succeed: the server, if it was started, is killed and reaped, and whatever
  // was created is removed again.
  struct startguard {
    state& st;          // the session being started
    bool kept = false;  // the start succeeded
    ~startguard() {
      if (kept) return;
      st.kill();
      st.drained();
      st.release();
    }
  } guard{st};

  // A name taken by a leftover of another session is skipped, never reused (nor removed).
  for (int attempt = 0;; ++attempt) {
    const std::string name = freshname();
    st.sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (st.sem != SEM_FAILED) {
      st.name = name;
      break;
    }
    const int err = errno;
    if (err != EEXIST || attempt == 10)
      return fail(errc::system, syserror("start: cannot create the semaphore", err));
  }
  // errno is taken before a message is built, which may change it.
  int err = 0;
  st.shm.reset(::shm_open(st.name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (err = errno; st.shm.get() < 0)
    return fail(errc::system, syserror("start: cannot create the transmit buffer " + st.name, err));
  const int sized = ::ftruncate(st.shm.get(), static_cast<off_t>(st.size));
  if (err = errno; sized != 0)
    return fail(errc::system, syserror("start: cannot size the transmit buffer", err));
  void* map = ::mmap(nullptr, st.size, PROT_READ | PROT_WRITE, MAP_SHARED, st.shm.get(), 0);
  if (err = errno; map == MAP_FAILED)
    return fail(errc::system, syserror("start: cannot map the transmit buffer", err));
  st.buf = static_cast<unsigned char*>(map);
  st.sock.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (err = errno; st.sock.get() < 0)
    return fail(errc::system, syserror("start: cannot create the socket", err));
  // An address of the kernel's choosing, so that the server can connect its port to this socket after the
  // first request and have the kernel keep every other sender out, checking no credentials per message.
  sockaddr_un unnamed{};
  unnamed.sun_family = AF_UNIX;
  const int bound =
      ::bind(st.sock.get(), reinterpret_cast<const sockaddr*>(&unnamed), sizeof unnamed.sun_family);
  if (err = errno; bound != 0) return fail(errc::system, syserror("start: cannot bind the socket", err));
  st.addr.sun_family = AF_UNIX;
  std::memcpy(st.addr.sun_path + 1, st.name.data(), st.name.size());
  st.addrlen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + st.name.size());

  // The server's standard error goes to the host's descriptor, to the host's log file (kept open here for
  // reading its last lines back), or into our pipe.
  detail::fdowner logfile;
  int errfd = opts.stderrfd;
  if (errfd < 0 && !opts.stderrpath.empty()) {
    logfile.reset(::open(opts.stderrpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // A file we may write but not read still takes the diagnostics; only its last lines are not read back.
    if (logfile.get() < 0 && errno == EACCES)
      logfile.reset(::open(opts.stderrpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (err = errno; logfile.get() < 0)
      return fail(errc::system, syserror("start: cannot open " + opts.stderrpath, err));
    errfd = logfile.get();
  } else if (errfd < 0) {
    st.errors = std::make_unique<detail::errpipe>();
    if (status r = st.errors->open(opts.diagnostic); !r) return fail(r.code, "start: " + r.message);
    errfd = st.errors->writeend();
  }

  // The server inherits nothing but the standard descriptors and its standard error, an empty signal mask
  // and default actions for the signals that a host may have changed.
  spawnsetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, errfd, STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string sizearg = std::to_string(st.size);
  const std::string pidarg = std::to_string(opts.hostpid > 0 ? opts.hostpid : ::getpid());
  std::vector<char*> argv{st.opts.server.data(), st.name.data(), const_cast<char*>(sizearg.c_str()),
                          const_cast<char*>(pidarg.c_str()), nullptr};
  pid_t child = -1;
  err = ::posix_spawn(&child, st.opts.server.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (err != 0) return fail(errc::spawn, "start: " + spawnerror(st.opts.server, err));
  st.pid = child;
  st.running = true;
  // Our copy of the pipe's writing end would keep it open after the server has ended.
  if (st.errors) st.errors->closewriteend();

  status r = st.awaitpost("the server's ready post", opts.startuptimeout);
  if (r) {
    // The port exists from before the ready post; a post without a port is the post of a failed start-up.
    int c;
    do c = ::connect(st.sock.get(), reinterpret_cast<const sockaddr*>(&st.addr), st.addrlen);
    while (c != 0 && errno == EINTR);
    if (c == 0) {
      guard.kept = true;
      return {};
    }
    const int cerr = errno;
    if (st.reapwithin(opts.stoptimeout))
      r = fail(errc::exited, st.ended() + " during start-up");
    else
      r = fail(errc::system, syserror("cannot reach the server's port", cerr));
  }
  // The server's last lines usually say why it failed.
  st.kill();
  st.drained();
  std::string said;
  for (const std::string& line : st.errors ? st.errors->last() : detail::lastlines(logfile.get()))
    said += (said.empty() ? ": " : " | ") + line;
  return fail(r.code, "start: " + r.message + said);
}

status session::stop() {
  state& st = *s;
  if (!st.running) return {};
  status r;
  if (!st.reaped()) {
    ::kill(st.pid, SIGTERM);
    if (!st.reapwithin(st.opts.stoptimeout)) {
      st.kill();
      r = fail(errc::timeout, "stop: the server did not end within " + std::to_string(st.opts.stoptimeout) +
                                  " ms of SIGTERM and was killed");
    } else if (st.waitstatus != 0) {
      r = fail(errc::exited, "stop: " + st.ended() + " on SIGTERM");
    }
  }
  st.drained();
  st.release();
  return r;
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
