// Starting a session's server and stopping it: the names, the buffer and the socket, the server's standard
// error, and the spawn.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

using detail::fail;
using detail::syserror;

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

}  // namespace hx5host
