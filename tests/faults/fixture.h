// What the fault tests share: the private X server and the probe's connection to it, the server's log, the
// waits, and short forms of the requests and of what other X clients do.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "sanitized.h"
#include "serverlog.h"
#include "xprobe.h"
#include "xserver.h"

extern char** environ;

namespace faults {

namespace wire = hx5::wire;
using hx5host::errc;
using namespace std::chrono_literals;

inline Display* probe = nullptr;  // the test's own connection to the shared private X server

using testsupport::logfile;
using testsupport::uniquename;

// Every line the server wrote is a diagnostic of its own.
inline void expectdiagnostics(const logfile& log) {
  std::istringstream in(log.text());
  for (std::string line; std::getline(in, line);) EXPECT_EQ(line.rfind("hx5:", 0), 0u) << line;
}

using testsupport::logged;

// The answer is the one that ended the wait: a condition that held for a moment is not asked again.
inline bool waitfor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The CPU time a process has used so far, in clock ticks (user plus system); -1 when it cannot be read.
inline long cputicks(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  // After the name: state is field 3 of the line; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Fails the test if the process uses more than a tenth of a core while it should be waiting.
inline void expectidle(pid_t p, std::chrono::milliseconds span = 600ms) {
  const long before = cputicks(p);
  std::this_thread::sleep_for(span);
  const long after = cputicks(p);
  ASSERT_GE(before, 0);
  const long allowed = static_cast<long>(sysconf(_SC_CLK_TCK)) * span.count() / 1000 / 10;
  EXPECT_LE(after - before, allowed) << "the server spins while it waits";
}

inline bool running(pid_t p) {
  return kill(p, 0) == 0;
}

// Waits for the server to end and answers its wait status; -1 when it is still running after the limit.
inline int endstatus(hx5host::session& s, int ms = 5000) {
  const hx5host::status st = s.awaitpost(ms);
  if (st.code != errc::exited) return -1;
  return s.waitstatus();
}

inline bool exitedwith(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A window rectangle in display-width units, and a polyline across it.
inline const hx5host::rect small{0.05f, 0.05f, 0.25f, 0.2f};

inline std::int32_t request(const std::function<hx5host::status(std::int32_t&)>& call) {
  std::int32_t result = 99;
  const hx5host::status st = call(result);
  EXPECT_TRUE(st) << st.message;
  return result;
}

inline std::int32_t open(hx5host::session& s, int slot, hx5host::rect r = small) {
  return request([&](std::int32_t& res) { return s.cr(slot, r, res); });
}

inline std::int32_t line(hx5host::session& s) {
  const float x[] = {0.1f, 0.5f, 0.9f};
  const float y[] = {0.1f, 0.6f, 0.1f};
  const hx5host::polyline l{3, 1, 1, x, y};
  return request([&](std::int32_t& res) { return s.dr(std::span(&l, 1), res); });
}

inline std::int32_t flush(hx5host::session& s) {
  return request([&](std::int32_t& res) { return s.fl(res); });
}

inline float aspect(hx5host::session& s, int slot) {
  hx5host::windowaspect a;
  const hx5host::status st = s.gr(slot, a);
  EXPECT_TRUE(st) << st.message;
  return a.result == 0 ? a.aspect : -1.0f;
}

inline std::string windowname(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

// The top-level X window of the given slot (numbered from 0) among the root's children; 0 when there is none.
inline Window slotwindow(Display* d, int slot) {
  XSync(d, False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  Window found = 0;
  const std::string prefix = "KET " + std::to_string(slot + 1) + " - ";
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i)
    if (windowname(d, children[i]).rfind(prefix, 0) == 0) found = children[i];
  if (children != nullptr) XFree(children);
  return found;
}

inline Window waitslotwindow(Display* d, int slot) {
  Window w = 0;
  waitfor([&] { return (w = slotwindow(d, slot)) != 0; });
  return w;
}

inline bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

// Presses a key in window w as the window system would deliver it there.
inline void presskey(Display* d, Window w, KeySym sym) {
  XEvent ev{};
  ev.xkey.type = KeyPress;
  ev.xkey.display = d;
  ev.xkey.window = w;
  ev.xkey.root = DefaultRootWindow(d);
  ev.xkey.time = CurrentTime;
  ev.xkey.same_screen = True;
  ev.xkey.keycode = XKeysymToKeycode(d, sym);
  XSendEvent(d, w, False, KeyPressMask, &ev);
  XSync(d, False);
}

// Whether the server serves the cursor requests: with no window open the operation answers at once.
inline bool cursorserved(hx5host::session& s) {
  hx5host::keyanswer a;
  const hx5host::status st = s.cc(0, 0, 0, a);
  EXPECT_TRUE(st) << st.message;
  return st && a.result == 0;
}

// Writes a cc request into the buffer and announces it without waiting for the answer.
inline void startcursor(hx5host::session& s) {
  unsigned char* b = s.buffer();
  b[0] = 'c';
  b[1] = 'c';
  wire::store<std::int32_t>(b, wire::cur::opts, 0);
  wire::store<float>(b, wire::cur::ax, 0);
  wire::store<float>(b, wire::cur::ay, 0);
  ASSERT_TRUE(s.send());
}

// A second X server of the test's own, for the faults that take the X server away.
class ownxserver {
 public:
  ownxserver() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
    const char* argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                          "1280x1024x24", "-nolisten",  "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    close(fds[1]);
    char buf[32] = {};
    std::size_t have = 0;
    while (pid_ > 0 && have < sizeof buf - 1) {
      const ssize_t r = read(fds[0], buf + have, sizeof buf - 1 - have);
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
      if (std::memchr(buf, '\n', have) != nullptr) break;
    }
    close(fds[0]);
    if (have > 0) display_ = ":" + std::to_string(std::atoi(buf));
  }
  ~ownxserver() { stop(); }
  ownxserver(const ownxserver&) = delete;
  ownxserver& operator=(const ownxserver&) = delete;

  const std::string& display() const { return display_; }

  // Kills the X server at once, as a crash would, and reaps it.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// DISPLAY set to another value for the lifetime of the object.
class displayenv {
 public:
  explicit displayenv(const std::string& display) {
    const char* old = std::getenv("DISPLAY");
    if (old != nullptr) old_ = old;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~displayenv() { setenv("DISPLAY", old_.c_str(), 1); }
  displayenv(const displayenv&) = delete;
  displayenv& operator=(const displayenv&) = delete;

 private:
  std::string old_;
};

// The names the host made still exist: the server leaves the host's semaphore and buffer alone.
inline void expectnameskept(const std::string& name) {
  sem_t* sem = sem_open(name.c_str(), 0);
  EXPECT_NE(sem, SEM_FAILED) << "semaphore " << name;
  if (sem != SEM_FAILED) sem_close(sem);
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0) << "buffer " << name;
  if (fd >= 0) close(fd);
}

}  // namespace faults
