// The host link end to end, through the host library: the ready post, the first request, unknown requests,
// signals, a killed server and datagrams from other senders.

#include "serverfixture.h"

namespace hosttest {
namespace {

TEST(HostLink, ReadyPostComesExactlyOnce) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  // start() has taken the ready post; no second one follows, before or after a request.
  EXPECT_EQ(s.awaitpost(300).code, errc::timeout);
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  EXPECT_EQ(s.awaitpost(200).code, errc::timeout);
  EXPECT_TRUE(s.stop());
  EXPECT_EQ(exitcode(s.waitstatus()), 0);
  EXPECT_EQ(log.text(), "");
}

TEST(HostLink, RuAsTheFirstRequestCountsStartUpOutsideRequests) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  hx5host::usage first;
  ASSERT_TRUE(s.ru(first));
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.dt, 0.0f);
  EXPECT_GT(first.dtsys, 0.0f);
  EXPECT_LE(first.dtsys, first.cpu);
  hx5host::usage second;
  ASSERT_TRUE(s.ru(second));
  EXPECT_EQ(second.result, 0);
  EXPECT_GE(second.dt, 0.0f);
  EXPECT_GE(second.cpu, first.cpu);
  EXPECT_GE(second.dtsys, first.dtsys);
  EXPECT_LE(second.dt + second.dtsys, second.cpu * 1.0001f);
}

// Requests that no table entry matches: the botch line, result -1, one post.
struct botchcase {
  unsigned char b0, b1;  // op
  std::int16_t window;   // bytes 4-5
  std::int16_t count;    // bytes 6-7
  const char* line;      // the diagnostic, exactly
};

const botchcase botchcases[] = {
    {'z', 'z', 3, 7, "hx5:Protocol botch: zz(7a7a) window 3 npts 7\n"},
    {'C', 'R', 0, 0, "hx5:Protocol botch: CR(4352) window 0 npts 0\n"},
    {0x80, 'a', -1, 2,
     "hx5:Protocol botch: \x80"
     "a(ffffff8061) window -1 npts 2\n"},
    {'r', 0xff, 1, -1, "hx5:Protocol botch: r\xff(72ffffffff) window 1 npts -1\n"},
};

TEST(HostLink, UnknownRequestsAreBotchedAndAnswered) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  unsigned char* b = s.buffer();
  for (const botchcase& c : botchcases) {
    SCOPED_TRACE(c.line);
    b[0] = c.b0;
    b[1] = c.b1;
    b[2] = 'x';
    b[3] = 'y';
    wire::store<std::int16_t>(b, wire::hdr::window, c.window);
    wire::store<std::int16_t>(b, wire::hdr::count, c.count);
    ASSERT_TRUE(s.exchange());
    EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), -1);
    EXPECT_EQ(log.fresh(), c.line);
  }
  // Still serving, and no post left over.
  EXPECT_EQ(s.awaitpost(100).code, errc::timeout);
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  EXPECT_EQ(u.result, 0);
}

TEST(HostLink, SigtermWhileIdleEndsWithoutAPost) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  unsigned char* b = s.buffer();
  const unsigned char pattern[8] = {'r', 'u', 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::memcpy(b, pattern, sizeof pattern);
  ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
  // The server ends before any post: the wait reports its end, not a post.
  const hx5host::status st = s.awaitpost(5000);
  EXPECT_EQ(st.code, errc::exited) << st.message;
  EXPECT_EQ(exitcode(s.waitstatus()), 0);
  EXPECT_EQ(std::memcmp(b, pattern, sizeof pattern), 0);
  EXPECT_EQ(log.text(), "");
  // The names are still there until the host removes them.
  EXPECT_TRUE(semexists(s.name()));
  const std::string name = s.name();
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(semexists(name));
  EXPECT_FALSE(shmexists(name));
}

TEST(HostLink, AKilledServerIsReportedByTheNextRequest) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(kill(s.pid(), SIGKILL), 0);
  hx5host::usage u;
  const hx5host::status st = s.ru(u);
  EXPECT_EQ(st.code, errc::exited);
  EXPECT_NE(st.message.find("the server ended with signal 9"), std::string::npos) << st.message;
  EXPECT_TRUE(WIFSIGNALED(s.waitstatus()));
  const std::string name = s.name();
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(semexists(name));
  EXPECT_FALSE(shmexists(name));
}

TEST(HostLink, DatagramFromAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  unsigned char* b = s.buffer();
  b[0] = 'r';
  b[1] = 'u';
  std::memset(b + 2, 0x5a, 14);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, s.name().data(), s.name().size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + s.name().size());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    const char w = 'w';
    _exit(fd >= 0 && sendto(fd, &w, 1, 0, reinterpret_cast<const sockaddr*>(&a), len) == 1 ? 0 : 3);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  ASSERT_EQ(exitcode(ws), 0) << "the other user's datagram was not sent";
  EXPECT_EQ(s.awaitpost(500).code, errc::timeout);
  EXPECT_EQ(log.fresh(), "hx5:messageport: ignored a message from user id 65534\n");
  // Nothing of the buffer was touched, and the next real request is served.
  EXPECT_EQ(b[0], 'r');
  for (int i = 2; i < 16; ++i) EXPECT_EQ(b[i], 0x5a) << "byte " << i;
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  EXPECT_EQ(u.result, 0);
  EXPECT_EQ(log.fresh(), "");
}

// After the host's first request the port takes the host's socket alone: the kernel refuses a datagram
// from another user's socket, and from another socket of the same user, at its send, and the server serves
// on, without a line.
TEST(HostLink, AfterTheFirstRequestOnlyTheHostsSocketIsHeard) {
  if (geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, s.name().data(), s.name().size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + s.name().size());
  for (const uid_t user : {uid_t{65534}, geteuid()}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (user != geteuid() && (setgid(user) != 0 || setuid(user) != 0)) _exit(2);
      const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
      const char w = 'w';
      if (fd < 0) _exit(3);
      if (sendto(fd, &w, 1, 0, reinterpret_cast<const sockaddr*>(&a), len) == 1) _exit(4);
      _exit(errno == EPERM ? 0 : 5);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    EXPECT_EQ(exitcode(ws), 0) << "user " << user << ": the datagram was not refused with EPERM";
  }
  EXPECT_EQ(s.awaitpost(200).code, errc::timeout);
  ASSERT_TRUE(s.ru(u));
  EXPECT_EQ(u.result, 0);
  EXPECT_EQ(log.fresh(), "");
}

TEST(HostLink, GdReportsTheDisplay) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  hx5host::displaymetrics m;
  ASSERT_TRUE(s.gd(m));
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.width, 2560.0f);
  EXPECT_FLOAT_EQ(m.aspect, 0.5625f);
}

}  // namespace
}  // namespace hosttest
