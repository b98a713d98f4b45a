// A session's server process through the host library: a silent or dying server, what it inherits, the
// names, stopping, where its standard error goes, start-up failures and a session that is not running.

#include "libfixture.h"

namespace libtest {
namespace {

// The server gets the 'gr' for window 7 but never posts an answer, so the 300 ms given to start()
// runs out. From then on the session refuses requests itself with errc::state, and only stop()
// still works.
TEST_F(StandIn, ASilentServerTimesOutAndLeavesTheSessionOutOfStep) {
  start(4096, 300);
  hx5host::windowaspect w;
  const auto t0 = std::chrono::steady_clock::now();
  const hx5host::status st = s.gr(7, w);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(st.code, errc::timeout);
  EXPECT_EQ(st.message, "no post for the answer to 'gr' within 300 ms");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(2));
  hx5host::usage u;
  EXPECT_EQ(s.ru(u).code, errc::state);
  // One line in the log means that the 'ru' was refused on the host's side and never reached the
  // server.
  EXPECT_EQ(log(), "gr 7 0\n");
  EXPECT_TRUE(s.stop());
  EXPECT_EQ(WEXITSTATUS(s.waitstatus()), 0);
}

TEST_F(StandIn, AServerThatDiesDuringARequestIsNoticedAtOnce) {
  start(4096, 0);  // no time-out: only the death check ends the wait
  hx5host::windowaspect w;
  const auto t0 = std::chrono::steady_clock::now();
  const hx5host::status st = s.gr(8, w);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(st.code, errc::exited);
  EXPECT_EQ(st.message, "the server ended with exit status 3 while waiting for the answer to 'gr'");
  hx5host::usage u;
  // A dead server keeps being reported as exited, whereas a request after a time-out gets
  // errc::state.
  EXPECT_EQ(s.ru(u).code, errc::exited);
  const std::string name = s.name();
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(exists(name));
}

TEST_F(StandIn, TheServerInheritsNoDescriptorButTheStandardOnes) {
  // A descriptor of the host that is not close-on-exec must not reach the server.
  int leak[2];
  // The pipe has to exist before start(), and without O_CLOEXEC, or the server could not inherit
  // it in the first place.
  ASSERT_EQ(pipe(leak), 0);
  start();
  char link[64];
  // The link text of a pipe names the pipe itself and is the same in every process and for both
  // ends, so one name finds either end under any number. readlink() adds no terminating zero,
  // hence the strings built from its returned length.
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(leak[0])).c_str(), link, sizeof link - 1);
  ASSERT_GT(n, 0);
  const std::string pipename(link, static_cast<std::size_t>(n));
  const std::string dir = "/proc/" + std::to_string(s.pid()) + "/fd/";
  int found = 0;
  for (int fd = 0; fd < 64; ++fd) {
    const ssize_t m = readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (m <= 0) continue;
    ++found;
    EXPECT_NE(std::string(link, static_cast<std::size_t>(m)), pipename) << "descriptor " << fd;
  }
  // Without this the loop would also pass if no link could be read at all; the three are standard
  // input, output and error.
  EXPECT_GE(found, 3);
  close(leak[0]);
  close(leak[1]);
}

TEST_F(StandIn, TheNamesAreTheOwnersOnly) {
  start();
  struct stat shm {
  }, sem{};
  // Linux shows both objects as files: a name "/x" is /dev/shm/x for the shared memory and
  // /dev/shm/sem.x for the semaphore, so the second path drops the leading slash.
  ASSERT_EQ(stat(("/dev/shm" + s.name()).c_str(), &shm), 0);
  ASSERT_EQ(stat(("/dev/shm/sem." + s.name().substr(1)).c_str(), &sem), 0);
  EXPECT_EQ(shm.st_mode & 0777, 0600u);
  EXPECT_EQ(sem.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(shm.st_size), s.size());
}

TEST_F(StandIn, AServerThatIgnoresSigtermIsKilledByStop) {
  hx5host::options o;
  o.server = beside("host_standin");
  o.stderrpath = logpath;
  o.stoptimeout = 200;
  ASSERT_TRUE(s.start(o));
  hx5host::windowaspect w;
  ASSERT_TRUE(s.gr(6, w));
  const std::string name = s.name();
  const auto t0 = std::chrono::steady_clock::now();
  const hx5host::status st = s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The time-out tells how the server ended, not that stop() gave up: the process has been reaped
  // and the names are gone, so a second stop() succeeds.
  EXPECT_EQ(st.code, errc::timeout);
  EXPECT_EQ(st.message, "stop: the server did not end within 200 ms of SIGTERM and was killed");
  EXPECT_TRUE(WIFSIGNALED(s.waitstatus()));
  EXPECT_EQ(WTERMSIG(s.waitstatus()), SIGKILL);
  EXPECT_FALSE(exists(name));
  EXPECT_TRUE(s.stop());
}

TEST(Library, TheServersStandardErrorCanGoToADescriptor) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  hx5host::session s;
  hx5host::options o;
  o.server = beside("host_standin");
  o.stderrfd = p[1];
  ASSERT_TRUE(s.start(o));
  // The host's own write end is closed once the server has its copy; left open, it would make the
  // read() below block forever if the server had written nothing.
  close(p[1]);
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  ASSERT_TRUE(s.stop());
  char text[64];
  // The pipe keeps the line after its writer has ended, so reading after stop() gets all of it in
  // one go.
  const ssize_t n = read(p[0], text, sizeof text);
  close(p[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), "ru 0 0\n");
}

TEST(Library, StartFailuresAreReportedAndLeaveNothingBehind) {
  const std::string script = tmppath("silent");
  {
    // The inner block closes the stream before the file is run: the text must be flushed, and
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream out(script);
    // With exec the sleep takes over the shell's process, so killing that one process leaves no
    // child behind.
    out << "#!/bin/sh\nexec sleep 30\n";
  }
  chmod(script.c_str(), 0700);
  const std::string garbage = tmppath("garbage");
  {
    std::ofstream out(garbage);
    out << "\x01\x02\x03 not a program\n";
  }
  chmod(garbage.c_str(), 0700);
  const std::string plain = tmppath("plain");
  {
    std::ofstream out(plain);
    out << "no execute permission\n";
  }
  // With no execute bit set at all, even root is refused.
  chmod(plain.c_str(), 0600);
  struct startcase {
    std::string server;
    std::size_t size;
    errc code;
    std::string message;
  };
  // The cases fail at different points: the program cannot be executed, it ends before its ready
  // post, it runs on without posting, or the size is refused because 4 bytes are fewer than the 8
  // of the header.
  const startcase cases[] = {
      {"/nonexistent/hx5", 4096, errc::spawn, "start: server program /nonexistent/hx5 not found"},
      {plain, 4096, errc::spawn, "start: server program " + plain + " is not executable (permission denied)"},
      {garbage, 4096, errc::spawn, "start: server program " + garbage + " is not an executable file"},
      {"/bin/false", 4096, errc::exited,
       "start: the server ended with exit status 1 while waiting for the server's ready post"},
      {script, 4096, errc::timeout, "start: no post for the server's ready post within 300 ms"},
      {beside("hx5"), 4, errc::argument, "start: a buffer of 4 bytes cannot hold the 8-byte request header"},
  };
  for (const startcase& c : cases) {
    SCOPED_TRACE(c.server);
    hx5host::session s;
    hx5host::options o;
    o.server = c.server;
    o.size = c.size;
    o.startuptimeout = 300;
    const auto t0 = std::chrono::steady_clock::now();
    const hx5host::status st = s.start(o);
    // Well below the script's 30 seconds of sleep, so start() cannot have waited for it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
    // The name may be empty after a failed start, and then there is nothing to look up.
    if (!s.name().empty()) {
      EXPECT_FALSE(exists(s.name()));
    }
    hx5host::usage u;
    EXPECT_EQ(s.ru(u).code, errc::state);
  }
  unlink(script.c_str());
  unlink(garbage.c_str());
  unlink(plain.c_str());
}

TEST(Library, ASessionThatIsNotRunningRefusesRequests) {
  hx5host::session s;
  std::int32_t result = 0;
  const hx5host::status st = s.fl(result);
  EXPECT_EQ(st.code, errc::state);
  EXPECT_EQ(st.message, "'fl': the session is not running");
  EXPECT_EQ(s.exchange().code, errc::state);
  // Stopping a session that was never started counts as success.
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace libtest
