// Faults of the window system, of the host and of resources, against the real server: what the server does
// when the X server goes away, when the host dies, when SIGTERM comes in bursts or at awkward moments, when
// other X clients close, destroy or unmap its windows, and when storage cannot be had.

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
#include "xprobe.h"
#include "xserver.h"

extern char** environ;

namespace {

namespace wire = hx5::wire;
using hx5host::errc;
using namespace std::chrono_literals;

Display* probe = nullptr;  // the test's own connection to the shared private X server

struct environment : testing::Environment {
  void SetUp() override {
    testsupport::startxserver(false);
    probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    // The server's windows come and go while the test looks at them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
};
[[maybe_unused]] testing::Environment* const env = testing::AddGlobalTestEnvironment(new environment);

int counter = 0;

std::string uniquename(const char* what) {
  return "/hx5-faults-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(counter++);
}

// A file that receives a server's standard error; removed at the end of the test.
class logfile {
 public:
  logfile() : path_("/tmp" + uniquename("log") + ".log") {}
  // A failed test shows what the server wrote.
  ~logfile() {
    if (testing::Test::HasFailure()) std::fprintf(stderr, "server's standard error:\n%s", text().c_str());
    unlink(path_.c_str());
  }
  logfile(const logfile&) = delete;
  logfile& operator=(const logfile&) = delete;
  const std::string& path() const { return path_; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int count(const std::string& needle) const {
    const std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// Every line the server wrote is a diagnostic of its own.
void expectdiagnostics(const logfile& log) {
  std::istringstream in(log.text());
  for (std::string line; std::getline(in, line);) EXPECT_EQ(line.rfind("hx5:", 0), 0u) << line;
}

hx5host::options logged(const logfile& log, std::size_t size = 65536) {
  hx5host::options o;
  o.size = size;
  o.stderrpath = log.path();
  return o;
}

// The answer is the one that ended the wait: a condition that held for a moment is not asked again.
bool waitfor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The CPU time a process has used so far, in clock ticks (user plus system); -1 when it cannot be read.
long cputicks(pid_t p) {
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
void expectidle(pid_t p, std::chrono::milliseconds span = 600ms) {
  const long before = cputicks(p);
  std::this_thread::sleep_for(span);
  const long after = cputicks(p);
  ASSERT_GE(before, 0);
  const long allowed = static_cast<long>(sysconf(_SC_CLK_TCK)) * span.count() / 1000 / 10;
  EXPECT_LE(after - before, allowed) << "the server spins while it waits";
}

bool running(pid_t p) {
  return kill(p, 0) == 0;
}

// Waits for the server to end and answers its wait status; -1 when it is still running after the limit.
int endstatus(hx5host::session& s, int ms = 5000) {
  const hx5host::status st = s.awaitpost(ms);
  if (st.code != errc::exited) return -1;
  return s.waitstatus();
}

bool exitedwith(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// A window rectangle in display-width units, and a polyline across it.
const hx5host::rect small{0.05f, 0.05f, 0.25f, 0.2f};

std::int32_t request(const std::function<hx5host::status(std::int32_t&)>& call) {
  std::int32_t result = 99;
  const hx5host::status st = call(result);
  EXPECT_TRUE(st) << st.message;
  return result;
}

std::int32_t open(hx5host::session& s, int slot, hx5host::rect r = small) {
  return request([&](std::int32_t& res) { return s.cr(slot, r, res); });
}

std::int32_t line(hx5host::session& s) {
  const float x[] = {0.1f, 0.5f, 0.9f};
  const float y[] = {0.1f, 0.6f, 0.1f};
  const hx5host::polyline l{3, 1, 1, x, y};
  return request([&](std::int32_t& res) { return s.dr(std::span(&l, 1), res); });
}

std::int32_t flush(hx5host::session& s) {
  return request([&](std::int32_t& res) { return s.fl(res); });
}

float aspect(hx5host::session& s, int slot) {
  hx5host::windowaspect a;
  const hx5host::status st = s.gr(slot, a);
  EXPECT_TRUE(st) << st.message;
  return a.result == 0 ? a.aspect : -1.0f;
}

std::string windowname(Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}

// The top-level X window of the given slot (numbered from 0) among the root's children; 0 when there is none.
Window slotwindow(Display* d, int slot) {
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

Window waitslotwindow(Display* d, int slot) {
  Window w = 0;
  waitfor([&] { return (w = slotwindow(d, slot)) != 0; });
  return w;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

// Presses a key in window w as the window system would deliver it there.
void presskey(Display* d, Window w, KeySym sym) {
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
bool cursorserved(hx5host::session& s) {
  hx5host::keyanswer a;
  const hx5host::status st = s.cc(0, 0, 0, a);
  EXPECT_TRUE(st) << st.message;
  return st && a.result == 0;
}

// Writes a cc request into the buffer and announces it without waiting for the answer.
void startcursor(hx5host::session& s) {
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
void expectnameskept(const std::string& name) {
  sem_t* sem = sem_open(name.c_str(), 0);
  EXPECT_NE(sem, SEM_FAILED) << "semaphore " << name;
  if (sem != SEM_FAILED) sem_close(sem);
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_GE(fd, 0) << "buffer " << name;
  if (fd >= 0) close(fd);
}

// ---------------------------------------------------------------------------------------------------------
// The X server goes away

TEST(XServerGone, WhileIdleEndsWithOneLineAndStatus1) {
  ownxserver x;
  ASSERT_FALSE(x.display().empty()) << "cannot start Xvfb";
  logfile log;
  hx5host::session s;
  {
    displayenv d(x.display());
    ASSERT_TRUE(s.start(logged(log)));
  }
  ASSERT_EQ(open(s, 0), 0);
  ASSERT_EQ(line(s), 0);
  x.stop();
  const int status = endstatus(s, 3000);
  EXPECT_TRUE(exitedwith(status, 1)) << "wait status " << status;
  EXPECT_EQ(log.count("hx5:Lost the connection to the X server, exiting\n"), 1);
  expectdiagnostics(log);
  expectnameskept(s.name());
  s.stop();
}

TEST(XServerGone, InsideCursorOperationEndsWithOneLineAndStatus1) {
  ownxserver x;
  ASSERT_FALSE(x.display().empty()) << "cannot start Xvfb";
  logfile log;
  hx5host::session s;
  {
    displayenv d(x.display());
    ASSERT_TRUE(s.start(logged(log)));
  }
  if (!cursorserved(s)) GTEST_SKIP() << "this server does not serve the cursor requests yet";
  ASSERT_EQ(open(s, 0), 0);
  startcursor(s);
  // The operation waits for the user; it neither answers nor spins.
  EXPECT_EQ(s.awaitpost(300).code, errc::timeout);
  expectidle(s.pid());
  x.stop();
  const int status = endstatus(s, 3000);
  EXPECT_TRUE(exitedwith(status, 1)) << "wait status " << status;
  EXPECT_EQ(log.count("hx5:Lost the connection to the X server, exiting\n"), 1);
  expectnameskept(s.name());
  s.stop();
}

// Another client kills the server's connection through one of its windows (what xkill does).
TEST(XServerGone, ConnectionKilledThroughAWindowEndsWithStatus1) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  XKillClient(probe, w);
  XSync(probe, False);
  const int status = endstatus(s, 3000);
  EXPECT_TRUE(exitedwith(status, 1)) << "wait status " << status;
  EXPECT_EQ(log.count("hx5:Lost the connection to the X server, exiting\n"), 1);
  s.stop();
}

// ---------------------------------------------------------------------------------------------------------
// The host dies

// A stand-in host: a child process that only waits, so that the test can let it die. It holds none of the
// test's output, and it dies with the test program whatever happens to the test.
class standinhost {
 public:
  standinhost() : pid_(fork()) {
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) dup2(devnull, fd);
    for (;;) pause();
  }
  ~standinhost() { die(); }
  standinhost(const standinhost&) = delete;
  standinhost& operator=(const standinhost&) = delete;
  pid_t pid() const { return pid_; }
  void die() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Moves the keyboard focus away from the server's windows, so that the next one to take it becomes key anew.
void unfocus(Display* d) {
  XSetInputFocus(d, DefaultRootWindow(d), RevertToNone, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(100ms);
}

// The server does not outlive its host: it notices the host's death at once, windows open or not, and ends
// as the key-window check does, with status 0 and the names kept.
TEST(HostGone, TheServerEndsWithStatus0AsSoonAsTheHostDies) {
  standinhost host;
  ASSERT_GT(host.pid(), 0);
  logfile log;
  hx5host::session s;
  hx5host::options o = logged(log);
  o.hostpid = host.pid();
  ASSERT_TRUE(s.start(o));
  ASSERT_EQ(open(s, 0), 0);
  ASSERT_EQ(line(s), 0);
  ASSERT_EQ(flush(s), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitfor([&] { return viewable(probe, w); }));
  host.die();
  const int status = endstatus(s, 3000);
  EXPECT_TRUE(exitedwith(status, 0)) << "wait status " << status;
  EXPECT_EQ(log.count("hx5:KET went away, so I will too...\n"), 1);
  expectdiagnostics(log);
  expectnameskept(s.name());
  s.stop();
}

// A host that is gone before the server starts gives no process to watch: the server serves and waits
// without spinning, windows open, until a main view that is its window's first responder becomes key, as the
// cursor operation makes it. That view's host check then ends the server with status 0.
TEST(HostGone, WithNoProcessToWatchTheKeyWindowCheckEndsTheServer) {
  standinhost host;
  ASSERT_GT(host.pid(), 0);
  const pid_t gone = host.pid();
  host.die();
  logfile log;
  hx5host::session s;
  hx5host::options o = logged(log);
  o.hostpid = gone;
  ASSERT_TRUE(s.start(o));
  if (!cursorserved(s)) GTEST_SKIP() << "this server does not serve the cursor requests yet";
  ASSERT_EQ(open(s, 0), 0);
  ASSERT_EQ(line(s), 0);
  ASSERT_EQ(flush(s), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitfor([&] { return viewable(probe, w); }));
  expectidle(s.pid());
  EXPECT_TRUE(running(s.pid()));

  // The operation takes the focus for its window after making the main view first responder.
  unfocus(probe);
  startcursor(s);
  const int status = endstatus(s, 3000);
  EXPECT_TRUE(exitedwith(status, 0)) << "wait status " << status;
  EXPECT_EQ(log.count("hx5:KETView: became key window!  (pid " + std::to_string(gone) + ")\n"), 1);
  EXPECT_EQ(log.count("hx5:KET went away, so I will too...\n"), 1);
  expectdiagnostics(log);
  s.stop();
}

// ---------------------------------------------------------------------------------------------------------
// SIGTERM

TEST(Sigterm, BurstEndsOnceWithStatus0) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  for (int i = 0; i < 200; ++i) kill(s.pid(), SIGTERM);
  const int status = endstatus(s);
  EXPECT_TRUE(exitedwith(status, 0)) << "wait status " << status;
  EXPECT_EQ(log.count("unexpected signal"), 0);
  expectdiagnostics(log);
  expectnameskept(s.name());
  s.stop();
}

// Before the bridge is installed SIGTERM takes its default action; after, it is one clean exit. Nothing
// else may happen at any moment of start-up: no status 1, no other signal, no hang.
TEST(Sigterm, DuringStartUpEndsByTheSignalOrWithStatus0) {
  const std::string server = hx5host::defaultserver();
  const long delaysus[] = {0, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000};
  int clean = 0;
  for (const long delay : delaysus) {
    const std::string name = uniquename("startup");
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED);
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    const std::string self = std::to_string(getpid());
    const char* argv[] = {server.c_str(), name.c_str(), "4096", self.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t p = -1;
    ASSERT_EQ(posix_spawn(&p, server.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    kill(p, SIGTERM);
    int status = 0;
    pid_t done = 0;
    ASSERT_TRUE(waitfor([&] { return done == p || (done = waitpid(p, &status, WNOHANG)) == p; }))
        << "the server hangs after SIGTERM at " << delay << " us";
    const bool bysignal = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    const bool byexit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(bysignal || byexit) << "at " << delay << " us: wait status " << status;
    if (byexit) ++clean;
    sem_close(sem);
    sem_unlink(name.c_str());
    shm_unlink(name.c_str());
  }
  // The longest delays fall after start-up on any machine the tests run on.
  EXPECT_GE(clean, 1);
}

// A long dr is answered in full before SIGTERM takes effect, and then the server ends with status 0.
TEST(Sigterm, DuringLongStrokeAnswersThenStatus0) {
  constexpr int points = 8000;
  constexpr int maxrecords = 64;
  const std::size_t size = wire::dr::first + maxrecords * wire::dr::record(points);
  logfile log;
  hx5host::session s;
  hx5host::options o = logged(log, size);
  o.requesttimeout = 60000;
  ASSERT_TRUE(s.start(o));
  ASSERT_EQ(open(s, 0, {0.02f, 0.02f, 0.5f, 0.35f}), 0);
  std::vector<float> x(points);
  std::vector<float> y(points);
  for (int i = 0; i < points; ++i) {
    x[i] = static_cast<float>(i % 200) / 200.0f;
    y[i] = 0.6f * static_cast<float>((i * 37) % 101) / 101.0f;
  }

  // The request must be long enough that the signal surely comes while it runs: records are added until it
  // takes a fifth of a second on this machine.
  std::vector<hx5host::polyline> lines(1, hx5host::polyline{40, 3, 1, x, y});
  std::int32_t result = 99;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.dr(lines, result));
    if (std::chrono::steady_clock::now() - t0 >= 200ms) break;
    ASSERT_LT(lines.size(), static_cast<std::size_t>(maxrecords))
        << "the request is too short to be interrupted";
    lines.resize(lines.size() * 2, lines.front());
  }

  const long before = cputicks(s.pid());
  // The library sends the request and waits; SIGTERM goes in from another thread once the server is busy.
  std::thread terminator([&] {
    waitfor([&] { return cputicks(s.pid()) >= before + 2; }, 3000ms);
    kill(s.pid(), SIGTERM);
  });
  result = 99;
  const hx5host::status st = s.dr(lines, result);
  terminator.join();
  EXPECT_TRUE(st) << st.message;
  EXPECT_EQ(result, 0);
  const int status = endstatus(s);
  EXPECT_TRUE(exitedwith(status, 0)) << "wait status " << status;
  s.stop();
}

TEST(Sigterm, DuringCursorOperationWaitsForTheAnswerThenStatus0) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  if (!cursorserved(s)) GTEST_SKIP() << "this server does not serve the cursor requests yet";
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  startcursor(s);
  EXPECT_EQ(s.awaitpost(200).code, errc::timeout);
  kill(s.pid(), SIGTERM);
  kill(s.pid(), SIGTERM);
  // The operation goes on until the user answers.
  EXPECT_EQ(s.awaitpost(400).code, errc::timeout);
  EXPECT_TRUE(running(s.pid()));
  presskey(probe, w, XK_a);
  ASSERT_TRUE(s.awaitpost(3000));
  EXPECT_EQ(wire::load<std::int32_t>(s.buffer(), wire::hdr::result), 0);
  EXPECT_EQ(s.buffer()[wire::cur::key], 'a');
  const int status = endstatus(s);
  EXPECT_TRUE(exitedwith(status, 0)) << "wait status " << status;
  s.stop();
}

// ---------------------------------------------------------------------------------------------------------
// Other clients act on the server's windows

// Drawing requests go on while the close request arrives; once the slot is closed they draw nowhere and
// still answer, and the slot can be opened again.
TEST(WindowManager, CloseRequestInTheMiddleOfDrawing) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  ASSERT_EQ(open(s, 1, {0.3f, 0.05f, 0.5f, 0.2f}), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  ASSERT_EQ(request([&](std::int32_t& r) { return s.er(0, r); }), 0);
  ASSERT_EQ(line(s), 0);
  testsupport::askclose(probe, w);
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(line(s), 0);
    ASSERT_EQ(flush(s), 0);
    closed = std::isnan(aspect(s, 0));
  }
  ASSERT_TRUE(closed) << "the close request never reached the server";
  EXPECT_EQ(log.count("hx5:KETView: will close.\n"), 1);
  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(0, r); }), -1);
  EXPECT_GT(aspect(s, 1), 0.0f) << "the other slot is untouched";
  EXPECT_EQ(open(s, 0), 0);
  EXPECT_EQ(line(s), 0);
  EXPECT_GT(aspect(s, 0), 0.0f);
  expectdiagnostics(log);
}

// Any client may destroy any window. The server takes a window destroyed behind its back as closed: the slot
// empties as for a close request, requests go on being answered, and the slot can be opened again.
TEST(WindowManager, WindowDestroyedBehindTheServersBack) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  ASSERT_EQ(line(s), 0);
  XDestroyWindow(probe, w);
  XSync(probe, False);
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(line(s), 0);
    ASSERT_EQ(flush(s), 0);
    ASSERT_EQ(request([&](std::int32_t& r) { return s.er(0, r); }), 0);
    closed = std::isnan(aspect(s, 0));
  }
  ASSERT_TRUE(closed) << "the server never noticed";
  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(0, r); }), -1);
  EXPECT_EQ(open(s, 0), 0);
  EXPECT_EQ(line(s), 0);
  EXPECT_EQ(flush(s), 0);
  EXPECT_GT(aspect(s, 0), 0.0f);
  EXPECT_TRUE(running(s.pid()));
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// An unmapped window keeps its slot: drawing goes on into the bitmap and shows again once it is mapped.
TEST(WindowManager, UnmappedWindowKeepsItsSlot) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitfor([&] { return viewable(probe, w); }));
  const float before = aspect(s, 0);
  XUnmapWindow(probe, w);
  XSync(probe, False);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(line(s), 0);
    EXPECT_EQ(flush(s), 0);
  }
  EXPECT_EQ(aspect(s, 0), before);
  XMapWindow(probe, w);
  XSync(probe, False);
  EXPECT_TRUE(waitfor([&] { return viewable(probe, w); }));
  EXPECT_EQ(flush(s), 0);
  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(0, r); }), 0);
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// ---------------------------------------------------------------------------------------------------------
// Storage that cannot be had

std::int32_t smallraster(hx5host::session& s, int slot, hx5host::rect plot = {0.1f, 0.1f, 0.5f, 0.4f}) {
  const hx5host::rampentry ramp[] = {{0, 0, 0, 1}, {1, 1, 0, 0}};
  hx5host::rasterheader h;
  h.iw = 4;
  h.ih = 3;
  h.plot = plot;
  h.data = {0, 0, 1, 1};
  h.ramp = ramp;
  const float values[12] = {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1, 0.5f};
  return request([&](std::int32_t& r) { return s.raster(slot, h, values, r); });
}

std::int32_t rasterheader(hx5host::session& s, int slot, std::int32_t iw, std::int32_t ih) {
  unsigned char* b = s.buffer();
  std::memset(b, 0, wire::rh::size);
  b[0] = 'r';
  b[1] = 'h';
  wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(slot));
  wire::store<std::int32_t>(b, wire::rh::iw, iw);
  wire::store<std::int32_t>(b, wire::rh::ih, ih);
  wire::store<float>(b, wire::rh::xpmn, 0.1f);
  wire::store<float>(b, wire::rh::ypmn, 0.1f);
  wire::store<float>(b, wire::rh::xpmx, 0.2f);
  wire::store<float>(b, wire::rh::ypmx, 0.15f);
  wire::store<float>(b, wire::rh::xdmx, 1.0f);
  wire::store<float>(b, wire::rh::ydmx, 1.0f);
  const hx5host::status st = s.exchange();
  EXPECT_TRUE(st) << st.message;
  return wire::load<std::int32_t>(b, wire::hdr::result);
}

// A window far larger than any bitmap: the slot opens without one, every drawing request answers and draws
// nothing, and the server goes on.
TEST(Allocation, BitmapOfAnAbsurdWindow) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  EXPECT_EQ(open(s, 2, {0.0f, 0.0f, 40.0f, 30.0f}), 0);
  EXPECT_EQ(line(s), 0);
  EXPECT_EQ(flush(s), 0);
  // An image of a few pixels even at this window's scale: it is accepted and drawn nowhere.
  EXPECT_EQ(smallraster(s, 2, {0.1f, 0.1f, 0.1005f, 0.1005f}), 0);
  EXPECT_EQ(request([&](std::int32_t& r) { return s.er(2, r); }), 0);
  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(2, r); }), 0);
  // The server is whole: a normal slot works.
  EXPECT_EQ(open(s, 0), 0);
  EXPECT_EQ(line(s), 0);
  EXPECT_EQ(smallraster(s, 0), 0);
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// A raster header whose storage passes the limit answers 1 with one line, and the next image is drawn.
TEST(Allocation, RasterAboveTheLimitIsRefused) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  EXPECT_EQ(rasterheader(s, 0, 40000, 40000), 1);
  EXPECT_EQ(log.count("hx5:raster:"), 1);
  EXPECT_EQ(smallraster(s, 0), 0);
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// The server's virtual memory now, in bytes; 0 when it cannot be read.
unsigned long long vmsize(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/statm");
  unsigned long long pages = 0;
  in >> pages;
  return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// Storage below the limit that the system will not give: the server's address space is capped from outside,
// so that the allocation itself fails. The header answers 1, and once the cap is lifted images work again.
TEST(Allocation, RasterStorageThatCannotBeHad) {
  if (testsupport::sanitized)
    GTEST_SKIP() << "the sanitizers' allocator cannot run under an address-space cap";
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const unsigned long long vm = vmsize(s.pid());
  ASSERT_GT(vm, 0u);
  rlimit old{};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, nullptr, &old), 0);
  const rlimit cap{static_cast<rlim_t>(vm + (64ull << 20)), old.rlim_max};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &cap, nullptr), 0);
  // 12000 by 12000 values are 576 MB: under the server's own limit, far over the cap.
  EXPECT_EQ(rasterheader(s, 0, 12000, 12000), 1);
  EXPECT_EQ(line(s), 0);
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &old, nullptr), 0);
  EXPECT_EQ(smallraster(s, 0), 0);
  EXPECT_TRUE(running(s.pid()));
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// The pixels of w that show black, as the X server holds them now; -1 when they cannot be read.
long blackpixels(Display* d, Window w) {
  XSync(d, False);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable) return -1;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  long n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if ((XGetPixel(image, x, y) & 0xffffff) == 0) ++n;
  XDestroyImage(image);
  return n;
}

// A thick black line across the current slot, shown.
void blackline(hx5host::session& s) {
  const float red[] = {0};
  std::int32_t r = 99;
  ASSERT_TRUE(s.st(1, 12, 0, red, red, red, r));
  const float x[] = {0.1f, 0.9f};
  const float y[] = {0.2f, 0.2f};
  const hx5host::polyline l{12, 1, 0, x, y};
  ASSERT_TRUE(s.dr(std::span(&l, 1), r));
  ASSERT_EQ(r, 0);
  ASSERT_EQ(flush(s), 0);
}

// A bitmap that the system will not give, under the same cap: the slot opens without one, its drawing shows
// nowhere, and the server goes on; once the cap is lifted the slot opens with a bitmap again.
TEST(Allocation, BitmapStorageThatCannotBeHad) {
  if (testsupport::sanitized)
    GTEST_SKIP() << "the sanitizers' allocator cannot run under an address-space cap";
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const unsigned long long vm = vmsize(s.pid());
  rlimit old{};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, nullptr, &old), 0);
  const rlimit cap{static_cast<rlim_t>(vm + (4ull << 20)), old.rlim_max};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &cap, nullptr), 0);
  // 2400 by 1350 pixels: a 13 MB bitmap.
  const hx5host::rect large{0.02f, 0.02f, 0.96f, 0.55f};
  EXPECT_EQ(open(s, 1, large), 0);
  blackline(s);
  const Window w = waitslotwindow(probe, 1);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitfor([&] { return viewable(probe, w); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(blackpixels(probe, w), 0) << "the slot drew although its bitmap could not be had";
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &old, nullptr), 0);

  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(1, r); }), 0);
  EXPECT_EQ(open(s, 1, large), 0);
  blackline(s);
  const Window again = waitslotwindow(probe, 1);
  ASSERT_NE(again, 0u);
  // A new window may show black for a moment before its first picture; the line is far less than half of it.
  EXPECT_TRUE(waitfor([&] {
    const long n = blackpixels(probe, again);
    return n > 1000 && n < 2400L * 1350 / 2;
  }));
  EXPECT_TRUE(running(s.pid()));
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// ---------------------------------------------------------------------------------------------------------
// The host truncates the buffer's object (found by the fuzz target: a request in an object truncated to
// nothing raised SIGBUS on its first byte).

// An st request of n colours, all planes zero: its planes run to byte 16 + 12n.
void palette(unsigned char* b, int n) {
  b[0] = 's';
  b[1] = 't';
  wire::store<std::int16_t>(b, wire::st::lstyle, 1);
  wire::store<std::int16_t>(b, wire::st::lwidth, 1);
  wire::store<std::int16_t>(b, wire::st::lcolor, 0);
  wire::store<std::int16_t>(b, wire::st::ncol, static_cast<std::int16_t>(n));
  std::memset(b + wire::st::planes, 0, 12 * static_cast<std::size_t>(n));
}

void usage(unsigned char* b) {
  b[0] = 'r';
  b[1] = 'u';
  wire::store<std::int32_t>(b, wire::ru::cpu, 12345);
}

// A request that touches a page that the truncation removed is refused with one line, wherever the page
// lies; one that stays within the pages left (the last of them may be cut short) is served. Each case
// restores the size afterwards, and the next request is served.
TEST(TruncatedBuffer, RequestsTouchingLostPagesAreRefusedUntilTheSizeIsBack) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  const int fd = shm_open(s.name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  struct caseof {
    const char* what;                 // the case
    off_t size;                       // the object's size during the request
    void (*request)(unsigned char*);  // writes the request
    bool refused;                     // whether it touches a lost page
  };
  const caseof cases[] = {
      {"ru, object truncated to nothing", 0, usage, true},
      // Truncation clears the rest of the page that it cuts short: the colour count reads as 0, no plane is
      // read.
      {"st of 1000 colours, object of 2 bytes", 2, [](unsigned char* b) { palette(b, 1000); }, false},
      {"ru, object of 8 bytes", 8, usage, false},
      {"st of 1000 colours, object of one page", 4096, [](unsigned char* b) { palette(b, 1000); }, true},
      {"st up to the last byte, object of 40000 bytes", 40000, [](unsigned char* b) { palette(b, 5460); },
       true},
      {"st up to the last byte, object one byte short", 65535, [](unsigned char* b) { palette(b, 5460); },
       false},
  };
  for (const caseof& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char* b = s.buffer();
    c.request(b);
    const std::string line = "hx5:Transmit buffer truncated to " + std::to_string(c.size) + " of 65536 bytes";
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    ASSERT_TRUE(s.exchange());
    // Only the bytes that still exist may be looked at.
    if (c.size >= 4) {
      EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), c.refused ? -1 : 0);
    }
    ASSERT_EQ(ftruncate(fd, 65536), 0);
    EXPECT_EQ(log.count(line), c.refused ? 1 : 0);
    hx5host::usage u;
    ASSERT_TRUE(s.ru(u));
    EXPECT_EQ(u.result, 0);
    EXPECT_GT(u.cpu, 0.0f);
  }
  close(fd);
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// The host truncates the object to nothing while a cursor operation waits for the user: the operation's
// reply, written when the key comes, goes nowhere, the request is refused with one line and posted, and once
// the size is back the server serves as before.
TEST(TruncatedBuffer, DuringACursorOperationTheReplyIsLostAndTheServerLives) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  if (!cursorserved(s)) GTEST_SKIP() << "this server does not serve the cursor requests yet";
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  const int fd = shm_open(s.name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  startcursor(s);
  EXPECT_EQ(s.awaitpost(200).code, errc::timeout);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  presskey(probe, w, XK_q);
  EXPECT_TRUE(s.awaitpost(3000));
  ASSERT_EQ(ftruncate(fd, 65536), 0);
  close(fd);
  EXPECT_EQ(log.count("hx5:Transmit buffer truncated to 0 of 65536 bytes, request refused\n"), 1);
  EXPECT_GT(aspect(s, 0), 0.0f);
  unsigned char* b = s.buffer();
  ASSERT_TRUE(running(s.pid()));
  startcursor(s);
  EXPECT_EQ(s.awaitpost(200).code, errc::timeout);
  presskey(probe, w, XK_z);
  ASSERT_TRUE(s.awaitpost(3000));
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), 0);
  EXPECT_EQ(b[wire::cur::key], 'z');
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

}  // namespace
