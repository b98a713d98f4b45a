// A host session: the names, the server process, and the request-and-post handshake.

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
#include "trace.h"

extern char** environ;

namespace hx5host {

namespace {

namespace wire = hx5::wire;

// Waits on the semaphore are cut into slices of this length, so that a server that dies is noticed within
// one slice rather than at the end of the time-out.
constexpr long sliceus = 20000;
// The largest count that an int16 field can carry.
constexpr std::size_t maxcount = 32767;
// The most ramp entries a raster header may carry.
constexpr std::size_t maxramp = 256;

// Owns a descriptor.
class fdowner {
 public:
  fdowner() = default;
  explicit fdowner(int fd) : fd_(fd) {}
  ~fdowner() { reset(); }
  fdowner(const fdowner&) = delete;
  fdowner& operator=(const fdowner&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

std::string opname(std::uint32_t code) {
  return std::string{static_cast<char>(code >> 24), static_cast<char>((code >> 16) & 0xff)};
}

}  // namespace

std::string defaultserver() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    const std::string self(path, static_cast<std::size_t>(n));
    const std::string beside = self.substr(0, self.rfind('/')) + "/hx5";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  // A host program of its own folder uses the server installed with the library.
  return HX5HOST_SERVER;
}

struct session::state {
  options opts;                  // how the server was started, with the time-outs
  std::string name;              // the common name of semaphore, buffer and port
  sem_t* sem = SEM_FAILED;       // the semaphore, created by us
  fdowner shm;                   // the buffer's shared-memory object
  unsigned char* buf = nullptr;  // the mapped buffer
  std::size_t size = 0;          // its size in bytes
  fdowner sock;                  // our datagram socket, connected to the port once the server is ready
  sockaddr_un addr{};            // the port's abstract address
  socklen_t addrlen = 0;         // its length
  pid_t pid = -1;                // the server, -1 before it has been spawned
  int waitstatus = -1;           // its wait status once reaped, -1 before
  bool running = false;          // started and not yet stopped
  bool outofstep = false;        // a request timed out; its post may still come
  std::unique_ptr<detail::tracefile> trace;  // the recording in progress, if any

  // Removes both names and releases what the session holds; the server must be reaped already.
  void release() {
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
    running = false;
  }

  // Reaps the server without waiting. True when it has ended (now or before).
  bool reaped() {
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

  // Waits up to ms for the server to end; true when it has.
  bool reapwithin(int ms) {
    const timespec deadline = addus(monotonicnow(), static_cast<long>(ms) * 1000);
    long pause = 200;
    while (!reaped()) {
      if (!before(monotonicnow(), deadline)) return false;
      ::usleep(static_cast<useconds_t>(pause));
      if (pause < 10000) pause *= 2;
    }
    return true;
  }

  // Ends the server with SIGKILL and reaps it, unless it has ended already.
  void kill() {
    if (!reaped()) {
      ::kill(pid, SIGKILL);
      int ws = 0;
      pid_t r;
      do r = ::waitpid(pid, &ws, 0);
      while (r < 0 && errno == EINTR);
      waitstatus = r == pid ? ws : INT_MAX;
    }
  }

  // How the server ended, for messages.
  std::string ended() const {
    return "the server ended with " + describe(waitstatus == INT_MAX ? -1 : waitstatus);
  }

  // Waits for one post, timeoutms at most (0: no limit), watching the server.
  status awaitpost(const std::string& what, int timeoutms) {
    const timespec deadline = addus(monotonicnow(), static_cast<long>(timeoutms) * 1000);
    for (;;) {
      timespec slice = addus(monotonicnow(), sliceus);
      if (timeoutms > 0 && before(deadline, slice)) slice = deadline;
      if (::sem_clockwait(sem, CLOCK_MONOTONIC, &slice) == 0) return {};
      if (errno == EINTR) continue;
      if (errno != ETIMEDOUT) return fail(errc::system, syserror("waiting for " + what, errno));
      // A post that came just before the server ended still counts.
      if (reaped()) {
        if (::sem_trywait(sem) == 0) return {};
        return fail(errc::exited, ended() + " while waiting for " + what);
      }
      if (timeoutms > 0 && !before(monotonicnow(), deadline))
        return fail(errc::timeout, "no post for " + what + " within " + std::to_string(timeoutms) + " ms");
    }
  }

  // Sends the one wake-up datagram of what. Never blocks: the server has read every earlier datagram
  // before its post, so the socket's queue is empty whenever the protocol is kept.
  status send(const std::string& what) {
    for (;;) {
      const char wake = 'w';
      if (::send(sock.get(), &wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED || errno == ENOTCONN) {
        // The port is gone: the server has ended or is about to.
        if (reapwithin(opts.stoptimeout)) return fail(errc::exited, ended() + " before " + what);
        return fail(errc::exited, "the server's port is gone before " + what);
      }
      return fail(errc::system, syserror("sending " + what, errno));
    }
  }

  // Checks that requests may be sent at all.
  status ready(const std::string& what) const {
    if (!running) return fail(errc::state, what + ": the session is not running");
    if (outofstep)
      return fail(errc::state, what + ": the session is out of step after a time-out; only stop() is left");
    return {};
  }

  // Wakes the server for the request standing in the buffer and waits for its post.
  status exchange(std::uint32_t code) {
    const std::string what = "'" + opname(code) + "'";
    if (status r = ready(what); !r) return r;
    if (status r = send(what); !r) return r;
    const bool cursor = code == wire::op::cc || code == wire::op::ct;
    status r = awaitpost("the answer to " + what, cursor ? opts.cursortimeout : opts.requesttimeout);
    if (r.code == errc::timeout) outofstep = true;
    return r;
  }

  // Writes the op code of a request and clears the rest of the header, so that the fields a request does
  // not use (and the server's diagnostics, which print them) hold zeros rather than an old request's bytes.
  void header(std::uint32_t code) {
    std::memset(buf, 0, wire::hdr::size);
    buf[wire::hdr::op] = static_cast<unsigned char>(code >> 24);
    buf[wire::hdr::op + 1] = static_cast<unsigned char>((code >> 16) & 0xff);
  }

  // Refuses to encode a request of need bytes that the buffer cannot hold.
  status fits(std::uint32_t code, std::size_t need) const {
    if (need <= size) return {};
    return fail(errc::argument, "'" + opname(code) + "' needs " + std::to_string(need) +
                                    " bytes, the buffer holds " + std::to_string(size));
  }

  std::int32_t result() const { return wire::load<std::int32_t>(buf, wire::hdr::result); }

  // A request with a slot and nothing else: de, er.
  status slotonly(std::uint32_t code, int window, std::int32_t& result) {
    if (status r = ready(opname(code)); !r) return r;
    header(code);
    wire::store<std::int16_t>(buf, wire::hdr::window, static_cast<std::int16_t>(window));
    if (status r = exchange(code); !r) return r;
    result = this->result();
    return {};
  }
};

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
  if (st.opts.server.empty()) st.opts.server = defaultserver();
  st.size = opts.size;

  // A name taken by a leftover of another session is skipped, never reused.
  for (int attempt = 0;; ++attempt) {
    st.name = freshname();
    st.sem = ::sem_open(st.name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (st.sem != SEM_FAILED) break;
    const int err = errno;
    if (err != EEXIST || attempt == 10) {
      st.name.clear();
      return fail(errc::system, syserror("start: cannot create the semaphore", err));
    }
  }
  st.shm.reset(::shm_open(st.name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (st.shm.get() < 0) {
    const int err = errno;
    st.release();
    return fail(errc::system, syserror("start: cannot create the transmit buffer " + st.name, err));
  }
  if (::ftruncate(st.shm.get(), static_cast<off_t>(st.size)) != 0) {
    const int err = errno;
    st.release();
    return fail(errc::system, syserror("start: cannot size the transmit buffer", err));
  }
  void* map = ::mmap(nullptr, st.size, PROT_READ | PROT_WRITE, MAP_SHARED, st.shm.get(), 0);
  if (map == MAP_FAILED) {
    const int err = errno;
    st.release();
    return fail(errc::system, syserror("start: cannot map the transmit buffer", err));
  }
  st.buf = static_cast<unsigned char*>(map);
  st.sock.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (st.sock.get() < 0) {
    const int err = errno;
    st.release();
    return fail(errc::system, syserror("start: cannot create the socket", err));
  }
  st.addr.sun_family = AF_UNIX;
  std::memcpy(st.addr.sun_path + 1, st.name.data(), st.name.size());
  st.addrlen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + st.name.size());

  // The server inherits nothing but the standard descriptors (and its standard error, when redirected),
  // an empty signal mask and default actions for the signals that a host may have changed.
  fdowner errfile;
  if (opts.stderrfd < 0 && !opts.stderrpath.empty()) {
    errfile.reset(::open(opts.stderrpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (errfile.get() < 0) {
      const int err = errno;
      st.release();
      return fail(errc::system, syserror("start: cannot open " + opts.stderrpath, err));
    }
  }
  const int errfd = opts.stderrfd >= 0 ? opts.stderrfd : errfile.get();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (errfd >= 0) ::posix_spawn_file_actions_adddup2(&actions, errfd, STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string sizearg = std::to_string(st.size);
  const std::string pidarg = std::to_string(opts.hostpid > 0 ? opts.hostpid : ::getpid());
  std::vector<char*> argv{st.opts.server.data(), st.name.data(), const_cast<char*>(sizearg.c_str()),
                          const_cast<char*>(pidarg.c_str()), nullptr};
  pid_t child = -1;
  const int err = ::posix_spawn(&child, st.opts.server.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  errfile.reset();
  if (err != 0) {
    st.release();
    return fail(errc::spawn, "start: " + spawnerror(st.opts.server, err));
  }
  st.pid = child;
  st.running = true;

  status r = st.awaitpost("the server's ready post", opts.startuptimeout);
  if (r) {
    // The port exists from before the ready post; a post without a port is the post of a failed start-up.
    int c;
    do c = ::connect(st.sock.get(), reinterpret_cast<const sockaddr*>(&st.addr), st.addrlen);
    while (c != 0 && errno == EINTR);
    if (c == 0) return {};
    const int cerr = errno;
    if (st.reapwithin(opts.stoptimeout))
      r = fail(errc::exited, st.ended() + " during start-up");
    else
      r = fail(errc::system, syserror("start: cannot reach the server's port", cerr));
  }
  st.kill();
  st.release();
  r.message = "start: " + r.message;
  return r;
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
  st.release();
  return r;
}

status session::cr(int window, const rect& rc, std::int32_t& result) {
  const status out = [&]() -> status {
    if (status r = s->ready("'cr'"); !r) return r;
    if (status r = s->fits(wire::op::cr, wire::cr::size); !r) return r;
    unsigned char* b = s->buf;
    s->header(wire::op::cr);
    wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(window));
    wire::store<float>(b, wire::cr::x0, rc.x0);
    wire::store<float>(b, wire::cr::y0, rc.y0);
    wire::store<float>(b, wire::cr::x1, rc.x1);
    wire::store<float>(b, wire::cr::y1, rc.y1);
    if (status r = s->exchange(wire::op::cr); !r) return r;
    result = s->result();
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::cr;
    q.window = window;
    q.box = rc;
    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::de(int window, std::int32_t& result) {
  const status out = [&]() -> status { return s->slotonly(wire::op::de, window, result); }();
  if (s->trace) {
    request q;
    q.code = wire::op::de;
    q.window = window;
    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::st(int lstyle, int lwidth, int lcolor, std::span<const float> red,
                   std::span<const float> green, std::span<const float> blue, std::int32_t& result) {
  const status out = [&]() -> status {
    if (status r = s->ready("'st'"); !r) return r;
    const std::size_t n = red.size();
    if (green.size() != n || blue.size() != n)
      return fail(errc::argument, "'st': the red, green and blue planes differ in length");
    if (n > maxcount)
      return fail(errc::argument, "'st': " + std::to_string(n) + " colours do not fit an int16");
    if (status r = s->fits(wire::op::st, wire::st::bytes(n)); !r) return r;
    unsigned char* b = s->buf;
    s->header(wire::op::st);
    wire::store<std::int16_t>(b, wire::st::lstyle, static_cast<std::int16_t>(lstyle));
    wire::store<std::int16_t>(b, wire::st::lwidth, static_cast<std::int16_t>(lwidth));
    wire::store<std::int16_t>(b, wire::st::lcolor, static_cast<std::int16_t>(lcolor));
    wire::store<std::int16_t>(b, wire::st::ncol, static_cast<std::int16_t>(n));
    if (n > 0) {
      std::memcpy(b + wire::st::planes, red.data(), 4 * n);
      std::memcpy(b + wire::st::planes + 4 * n, green.data(), 4 * n);
      std::memcpy(b + wire::st::planes + 8 * n, blue.data(), 4 * n);
    }
    if (status r = s->exchange(wire::op::st); !r) return r;
    result = s->result();
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::st;
    q.lstyle = lstyle;
    q.lwidth = lwidth;
    q.lcolor = lcolor;
    q.red.assign(red.begin(), red.end());
    q.green.assign(green.begin(), green.end());
    q.blue.assign(blue.begin(), blue.end());
    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::er(int window, std::int32_t& result) {
  const status out = [&]() -> status { return s->slotonly(wire::op::er, window, result); }();
  if (s->trace) {
    request q;
    q.code = wire::op::er;
    q.window = window;
    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::fl(std::int32_t& result) {
  const status out = [&]() -> status {
    if (status r = s->ready("'fl'"); !r) return r;
    s->header(wire::op::fl);
    if (status r = s->exchange(wire::op::fl); !r) return r;
    result = s->result();
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::fl;

    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::dr(std::span<const polyline> lines, std::int32_t& result) {
  const status out = [&]() -> status {
    if (status r = s->ready("'dr'"); !r) return r;
    if (lines.size() > maxcount)
      return fail(errc::argument, "'dr': " + std::to_string(lines.size()) + " records do not fit an int16");
    std::size_t need = wire::dr::first;
    for (const polyline& l : lines) {
      if (l.x.size() != l.y.size())
        return fail(errc::argument, "'dr': a polyline's x and y differ in length");
      if (l.x.size() > maxcount)
        return fail(errc::argument, "'dr': " + std::to_string(l.x.size()) + " points do not fit an int16");
      need += wire::dr::record(l.x.size());
    }
    if (status r = s->fits(wire::op::dr, need); !r) return r;
    unsigned char* b = s->buf;
    s->header(wire::op::dr);
    wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(lines.size()));
    std::size_t at = wire::dr::first;
    for (const polyline& l : lines) {
      const std::size_t n = l.x.size();
      wire::store<std::int16_t>(b, at + wire::dr::npts, static_cast<std::int16_t>(n));
      wire::store<std::int16_t>(b, at + wire::dr::lwidth, l.lwidth);
      wire::store<std::int16_t>(b, at + wire::dr::lstyle, l.lstyle);
      wire::store<std::int16_t>(b, at + wire::dr::lcolor, l.lcolor);
      if (n > 0) {
        std::memcpy(b + at + wire::dr::xplane, l.x.data(), 4 * n);
        std::memcpy(b + at + wire::dr::xplane + 4 * n, l.y.data(), 4 * n);
      }
      at += wire::dr::record(n);
    }
    if (status r = s->exchange(wire::op::dr); !r) return r;
    result = s->result();
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::dr;
    for (const polyline& l : lines)
      q.lines.push_back({l.lwidth, l.lstyle, l.lcolor, {l.x.begin(), l.x.end()}, {l.y.begin(), l.y.end()}});
    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::fi(std::span<const polygon> shapes, std::int32_t& result) {
  const status out = [&]() -> status {
    if (status r = s->ready("'fi'"); !r) return r;
    if (shapes.size() > maxcount)
      return fail(errc::argument, "'fi': " + std::to_string(shapes.size()) + " records do not fit an int16");
    std::size_t need = wire::fi::first;
    for (const polygon& p : shapes) {
      if (p.x.size() != p.y.size()) return fail(errc::argument, "'fi': a polygon's x and y differ in length");
      if (p.x.size() > maxcount)
        return fail(errc::argument, "'fi': " + std::to_string(p.x.size()) + " corners do not fit an int16");
      need += wire::fi::record(p.x.size());
    }
    if (status r = s->fits(wire::op::fi, need); !r) return r;
    unsigned char* b = s->buf;
    s->header(wire::op::fi);
    wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(shapes.size()));
    std::size_t at = wire::fi::first;
    for (const polygon& p : shapes) {
      const std::size_t n = p.x.size();
      wire::store<std::int16_t>(b, at + wire::fi::lcolor, p.lcolor);
      wire::store<std::int16_t>(b, at + wire::fi::npts, static_cast<std::int16_t>(n));
      if (n > 0) {
        std::memcpy(b + at + wire::fi::xplane, p.x.data(), 4 * n);
        std::memcpy(b + at + wire::fi::xplane + 4 * n, p.y.data(), 4 * n);
      }
      at += wire::fi::record(n);
    }
    if (status r = s->exchange(wire::op::fi); !r) return r;
    result = s->result();
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::fi;
    for (const polygon& p : shapes)
      q.shapes.push_back({p.lcolor, {p.x.begin(), p.x.end()}, {p.y.begin(), p.y.end()}});
    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::raster(int window, const rasterheader& h, std::span<const float> values,
                       std::int32_t& result) {
  if (status r = s->ready("'rh'"); !r) return r;
  if (h.iw < 0 || h.ih < 0) return fail(errc::argument, "'rh': a negative grid size");
  const auto cells = static_cast<unsigned long long>(h.iw) * static_cast<unsigned long long>(h.ih);
  if (values.size() != cells)
    return fail(errc::argument,
                "'rh': " + std::to_string(values.size()) + " values for a grid of " + std::to_string(cells));
  const std::size_t chunk =
      s->size > wire::rd::values ? std::min((s->size - wire::rd::values) / 4, maxcount) : 0;
  if (chunk == 0 && !values.empty()) return s->fits(wire::op::rd, wire::rd::bytes(1));
  if (status r = rh(window, h, result); !r) return r;
  for (std::size_t done = 0; result == 0 && done < values.size();) {
    const std::size_t n = std::min(chunk, values.size() - done);
    if (status r = rd(window, values.subspan(done, n), result); !r) return r;
    done += n;
  }
  return {};
}

status session::rh(int window, const rasterheader& h, std::int32_t& result) {
  const status out = [&]() -> status {
    if (status r = s->ready("'rh'"); !r) return r;
    if (h.ramp.size() > maxramp)
      return fail(errc::argument, "'rh': " + std::to_string(h.ramp.size()) + " ramp entries, at most 256");
    if (status r = s->fits(wire::op::rh, wire::rh::bytes(h.ramp.size())); !r) return r;
    unsigned char* b = s->buf;
    s->header(wire::op::rh);
    wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(window));
    wire::store<std::int32_t>(b, wire::rh::iw, h.iw);
    wire::store<std::int32_t>(b, wire::rh::ih, h.ih);
    wire::store<float>(b, wire::rh::xpmn, h.plot.x0);
    wire::store<float>(b, wire::rh::ypmn, h.plot.y0);
    wire::store<float>(b, wire::rh::xpmx, h.plot.x1);
    wire::store<float>(b, wire::rh::ypmx, h.plot.y1);
    wire::store<float>(b, wire::rh::xdmn, h.data.x0);
    wire::store<float>(b, wire::rh::ydmn, h.data.y0);
    wire::store<float>(b, wire::rh::xdmx, h.data.x1);
    wire::store<float>(b, wire::rh::ydmx, h.data.y1);
    wire::store<std::int32_t>(b, wire::rh::ntab, static_cast<std::int32_t>(h.ramp.size()));
    for (std::size_t i = 0; i < h.ramp.size(); ++i) {
      const std::size_t at = wire::rh::bytes(i);
      wire::store<float>(b, at, h.ramp[i].value);
      wire::store<float>(b, at + 4, h.ramp[i].red);
      wire::store<float>(b, at + 8, h.ramp[i].green);
      wire::store<float>(b, at + 12, h.ramp[i].blue);
    }
    if (status r = s->exchange(wire::op::rh); !r) return r;
    result = s->result();
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::rh;
    q.window = window;
    q.iw = h.iw;
    q.ih = h.ih;
    q.plot = h.plot;
    q.data = h.data;
    q.ramp.assign(h.ramp.begin(), h.ramp.end());
    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::rd(int window, std::span<const float> values, std::int32_t& result) {
  const status out = [&]() -> status {
    if (status r = s->ready("'rd'"); !r) return r;
    if (values.size() > maxcount)
      return fail(errc::argument, "'rd': " + std::to_string(values.size()) + " values do not fit an int16");
    if (status r = s->fits(wire::op::rd, wire::rd::bytes(values.size())); !r) return r;
    unsigned char* b = s->buf;
    s->header(wire::op::rd);
    wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(window));
    wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(values.size()));
    if (!values.empty()) std::memcpy(b + wire::rd::values, values.data(), 4 * values.size());
    if (status r = s->exchange(wire::op::rd); !r) return r;
    result = s->result();
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::rd;
    q.window = window;
    q.values.assign(values.begin(), values.end());
    detail::record(*s->trace, q, reply{result, 0, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::cc(int opts, float ax, float ay, keyanswer& answer) {
  const status out = [&]() -> status {
    if (status r = s->ready("'cc'"); !r) return r;
    if (status r = s->fits(wire::op::cc, wire::cur::size); !r) return r;
    unsigned char* b = s->buf;
    s->header(wire::op::cc);
    wire::store<std::int32_t>(b, wire::cur::opts, opts);
    wire::store<float>(b, wire::cur::ax, ax);
    wire::store<float>(b, wire::cur::ay, ay);
    if (status r = s->exchange(wire::op::cc); !r) return r;
    answer.result = s->result();
    answer.xpos = wire::load<float>(b, wire::cur::xpos);
    answer.ypos = wire::load<float>(b, wire::cur::ypos);
    answer.key = b[wire::cur::key];
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::cc;
    q.opts = opts;
    q.ax = ax;
    q.ay = ay;
    detail::record(*s->trace, q, reply{answer.result, answer.xpos, answer.ypos, 0, answer.key, {}}, out);
  }
  return out;
}

status session::ct(int opts, float ax, float ay, textanswer& answer) {
  const status out = [&]() -> status {
    if (status r = s->ready("'ct'"); !r) return r;
    if (status r = s->fits(wire::op::ct, wire::cur::size); !r) return r;
    unsigned char* b = s->buf;
    s->header(wire::op::ct);
    wire::store<std::int32_t>(b, wire::cur::opts, opts);
    wire::store<float>(b, wire::cur::ax, ax);
    wire::store<float>(b, wire::cur::ay, ay);
    if (status r = s->exchange(wire::op::ct); !r) return r;
    answer.result = s->result();
    answer.xpos = wire::load<float>(b, wire::cur::xpos);
    answer.ypos = wire::load<float>(b, wire::cur::ypos);
    // The text ends at its zero byte, or at the buffer's end should the zero byte be missing.
    const auto* text = reinterpret_cast<const char*>(b + wire::cur::text);
    answer.text.assign(text, ::strnlen(text, s->size - wire::cur::text));
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::ct;
    q.opts = opts;
    q.ax = ax;
    q.ay = ay;
    detail::record(*s->trace, q, reply{answer.result, answer.xpos, answer.ypos, 0, 0, answer.text}, out);
  }
  return out;
}

status session::gd(displaymetrics& answer) {
  const status out = [&]() -> status {
    if (status r = s->ready("'gd'"); !r) return r;
    if (status r = s->fits(wire::op::gd, wire::gd::size); !r) return r;
    s->header(wire::op::gd);
    if (status r = s->exchange(wire::op::gd); !r) return r;
    answer.result = s->result();
    answer.width = wire::load<float>(s->buf, wire::gd::width);
    answer.aspect = wire::load<float>(s->buf, wire::gd::aspect);
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::gd;

    detail::record(*s->trace, q, reply{answer.result, answer.width, answer.aspect, 0, 0, {}}, out);
  }
  return out;
}

status session::gr(int window, windowaspect& answer) {
  const status out = [&]() -> status {
    if (status r = s->ready("'gr'"); !r) return r;
    if (status r = s->fits(wire::op::gr, wire::gr::size); !r) return r;
    s->header(wire::op::gr);
    wire::store<std::int16_t>(s->buf, wire::hdr::window, static_cast<std::int16_t>(window));
    if (status r = s->exchange(wire::op::gr); !r) return r;
    answer.result = s->result();
    if (answer.result == 0) answer.aspect = wire::load<float>(s->buf, wire::gr::aspect);
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::gr;
    q.window = window;
    detail::record(*s->trace, q, reply{answer.result, answer.aspect, 0, 0, 0, {}}, out);
  }
  return out;
}

status session::ru(usage& answer) {
  const status out = [&]() -> status {
    if (status r = s->ready("'ru'"); !r) return r;
    if (status r = s->fits(wire::op::ru, wire::ru::size); !r) return r;
    s->header(wire::op::ru);
    if (status r = s->exchange(wire::op::ru); !r) return r;
    answer.result = s->result();
    answer.cpu = wire::load<float>(s->buf, wire::ru::cpu);
    answer.dt = wire::load<float>(s->buf, wire::ru::dt);
    answer.dtsys = wire::load<float>(s->buf, wire::ru::dtsys);
    return {};
  }();
  if (s->trace) {
    request q;
    q.code = wire::op::ru;

    detail::record(*s->trace, q, reply{answer.result, answer.cpu, answer.dt, answer.dtsys, 0, {}}, out);
  }
  return out;
}

status session::trace(const std::string& path) {
  s->trace.reset();
  if (path.empty()) return {};
  auto t = std::make_unique<detail::tracefile>();
  if (status r = detail::opentrace(path, *t); !r) return r;
  s->trace = std::move(t);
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
