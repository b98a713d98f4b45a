// Faults of the host: it dies, before the server starts or while it serves; SIGTERM in bursts and at awkward
// moments.

#include "fixture.h"

namespace faults {
namespace {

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

}  // namespace
}  // namespace faults
