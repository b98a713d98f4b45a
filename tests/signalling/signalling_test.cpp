// The message port and the signal bridge, in process: what reaches the callback, in which mode, the port
// connected to the host's socket, and the installation failures; and the run loop's wait beneath them: on
// the port alone, and where epoll's sets do not serve.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cocoasignal.h"
#include "hx5/wire.h"
#include "platform.h"

namespace {

struct event {
  std::uint64_t tag;
  std::int32_t id;  // the signal message's id field; 0 for port messages
};

std::vector<event> events;

void record(std::uint64_t tag, const void* message, std::size_t length) {
  std::int32_t id = 0;
  if (tag == uSG && length == sigmsg::length) id = hx5::wire::load<std::int32_t>(message, sigmsg::id);
  events.push_back({tag, id});
}

sockaddr_un address(const std::string& name, socklen_t* len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

void send(const std::string& name, const char* data) {
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  socklen_t len;
  const sockaddr_un a = address(name, &len);
  ASSERT_GE(sendto(s, data, std::strlen(data), 0, reinterpret_cast<const sockaddr*>(&a), len), 0);
  close(s);
}

// Turns the loop in the default mode until n events have arrived or a second has passed.
void await(std::size_t n) {
  for (int i = 0; i < 10 && events.size() < n; ++i) platform::runonce(platform::defaultmode, 100);
}

const std::string name = "/hx5-signalling-test-" + std::to_string(getpid());

// Whether this process has installed the port, which it may do once.
bool portinstalled = false;

// The host's socket once the port has been connected to it; -1 before.
int hostsocket = -1;

// A socket with an address of the kernel's choosing, connected to the port name.
int boundsocket(const std::string& port) {
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un unnamed{};
  unnamed.sun_family = AF_UNIX;
  socklen_t len;
  const sockaddr_un a = address(port, &len);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&unnamed), sizeof unnamed.sun_family) != 0 ||
      connect(s, reinterpret_cast<const sockaddr*>(&a), len) != 0)
    return -1;
  return s;
}

// The host's socket, with the port installed and connected to it, as after a host's first request; -1 when
// that cannot be had.
int connectedhost() {
  if (hostsocket >= 0) return hostsocket;
  if (!portinstalled) portinstalled = installMessagePortRunLoopSource(name.c_str(), record) == 0;
  if (!portinstalled) return -1;
  const int host = boundsocket(name);
  events.clear();
  if (host < 0 || ::send(host, "w", 1, 0) != 1) return -1;
  await(1);
  if (events.size() != 1) return -1;
  hostsocket = host;
  return host;
}

TEST(MessagePort, InstallsOnceAndServesEveryWaitingDatagram) {
  // A name that does not fit the abstract address is refused, never shortened.
  testing::internal::CaptureStderr();
  EXPECT_EQ(installMessagePortRunLoopSource(std::string(200, 'n').c_str(), record), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("hx5:installMessagePort...: Unable to create local "
                                                        "CFMessagePort!\n"),
            std::string::npos);

  // A name another process holds is refused; the failed attempt does not count as the one installation.
  const int other = socket(AF_UNIX, SOCK_DGRAM, 0);
  socklen_t len;
  const sockaddr_un a = address(name, &len);
  ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr*>(&a), len), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(installMessagePortRunLoopSource(name.c_str(), record), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to create local CFMessagePort!"),
            std::string::npos);
  close(other);

  ASSERT_EQ(installMessagePortRunLoopSource(name.c_str(), record), 0);
  portinstalled = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(installMessagePortRunLoopSource((name + "-2").c_str(), record), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hx5:installMessagePort...: One message source only!\n");

  // Three datagrams between two turns are three messages, whatever they hold.
  events.clear();
  send(name, "x");
  send(name, "anything at all");
  send(name, "");
  await(3);
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.tag, uWK);

  // The port serves the default mode only: a turn in the event-tracking mode leaves the datagram waiting.
  events.clear();
  send(name, "later");
  platform::runonce(platform::trackingmode, 50);
  EXPECT_TRUE(events.empty());
  await(1);
  EXPECT_EQ(events.size(), 1u);

  // The first message from a socket with an address connects the port to it. What another socket had
  // queued behind it is dropped with a line, and the kernel refuses that socket's next datagram.
  const int host = boundsocket(name);
  const int stranger = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  events.clear();
  ASSERT_EQ(::send(host, "w", 1, 0), 1);
  ASSERT_EQ(sendto(stranger, "s", 1, 0, reinterpret_cast<const sockaddr*>(&a), len), 1);
  testing::internal::CaptureStderr();
  await(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hx5:messageport: ignored a message from a socket other than the host's\n");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(sendto(stranger, "s", 1, 0, reinterpret_cast<const sockaddr*>(&a), len), -1);
  EXPECT_EQ(errno, EPERM);
  // The host's socket is heard as before, one message a datagram, and by a turn that waits on the port alone.
  events.clear();
  ASSERT_EQ(::send(host, "w", 1, 0), 1);
  ASSERT_EQ(::send(host, "w", 1, 0), 1);
  await(2);
  EXPECT_EQ(events.size(), 2u);
  ASSERT_EQ(::send(host, "w", 1, 0), 1);
  EXPECT_TRUE(platform::runonce(platform::defaultmode, -1));
  EXPECT_EQ(events.size(), 3u);
  close(stranger);
  hostsocket = host;
}

// A turn that waits without limit waits on the port alone while the other sources have been looked at
// lately; when the port stays quiet for its time-out, the turn looks at every source, so that a pipe's byte
// is served without a datagram ever coming.
TEST(RunLoop, AWaitOnThePortAloneEndsWithItsTimeOut) {
  const int host = connectedhost();
  ASSERT_GE(host, 0);
  int pipefds[2];
  ASSERT_EQ(pipe(pipefds), 0);
  int served = 0;
  platform::addsource(pipefds[0], platform::defaultmode, [&] {
    char c;
    EXPECT_EQ(read(pipefds[0], &c, 1), 1);
    ++served;
  });
  // A look at every source first.
  EXPECT_TRUE(platform::runonce(platform::defaultmode, 0));
  events.clear();
  ASSERT_EQ(::send(host, "w", 1, 0), 1);
  EXPECT_TRUE(platform::runonce(platform::defaultmode, -1));
  EXPECT_EQ(events.size(), 1u);

  ASSERT_EQ(write(pipefds[1], "x", 1), 1);
  EXPECT_TRUE(platform::runonce(platform::defaultmode, -1));
  EXPECT_EQ(served, 1);
  EXPECT_EQ(events.size(), 1u);
  platform::removesource(pipefds[0]);
  close(pipefds[0]);
  close(pipefds[1]);
}

TEST(SignalBridge, DeliversEachSignalAsOneMessageOnTheMainLoop) {
  installSignalRunLoopSource(SIGUSR2, record);
  // A second signal routes into the same bridge; its callback is not used.
  installSignalRunLoopSource(SIGUSR1, nullptr);

  events.clear();
  raise(SIGUSR2);
  raise(SIGUSR1);
  EXPECT_TRUE(events.empty()) << "the handler itself must not run the callback";
  platform::runonce(platform::trackingmode, 50);
  EXPECT_TRUE(events.empty()) << "the bridge serves the default mode only";
  await(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].tag, uSG);
  EXPECT_EQ(events[0].id, SIGUSR2);
  EXPECT_EQ(events[1].id, SIGUSR1);
}

TEST(SignalBridge, AFullPipeDropsEventsWithoutBlockingOrDying) {
  installSignalRunLoopSource(SIGUSR2, record);
  events.clear();
  // Far more deliveries than the pipe holds: the handler must neither block nor end the process.
  for (int i = 0; i < 10000; ++i) raise(SIGUSR2);
  for (int i = 0; i < 100; ++i) platform::runonce(platform::defaultmode, 0);
  EXPECT_GT(events.size(), 0u);
  EXPECT_LT(events.size(), 10000u);
}

// A regular file is always readable, but epoll refuses to watch one: the loop polls instead, and the file's
// callback runs in the first turn, beside the other sources of the mode.
TEST(RunLoop, ADescriptorThatEpollRefusesIsPolled) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  int pipefds[2];
  ASSERT_EQ(pipe(pipefds), 0);
  std::string order;
  platform::addsource(pipefds[0], platform::defaultmode, [&] {
    char c;
    EXPECT_EQ(read(pipefds[0], &c, 1), 1);
    order += 'p';
  });
  platform::addsource(fd, platform::defaultmode, [&] { order += 'f'; });
  ASSERT_EQ(write(pipefds[1], "x", 1), 1);
  EXPECT_TRUE(platform::runonce(platform::defaultmode, 5000));
  EXPECT_EQ(order, "pf");
  // Without the file the turns wait on the set again, and find the pipe's next byte.
  platform::removesource(fd);
  ASSERT_EQ(write(pipefds[1], "y", 1), 1);
  EXPECT_TRUE(platform::runonce(platform::defaultmode, 5000));
  EXPECT_EQ(order, "pfp");
  platform::removesource(pipefds[0]);
  close(pipefds[0]);
  close(pipefds[1]);
  std::fclose(file);
}

// A forked child shares the kernel's wait sets of its parent unless it makes its own: what the child removes
// and adds must not change what the parent waits for.
TEST(RunLoop, AForkedChildLeavesItsParentsSourcesAlone) {
  int kept[2];
  int other[2];
  ASSERT_EQ(pipe(kept), 0);
  ASSERT_EQ(pipe(other), 0);
  int served = 0;
  platform::addsource(kept[0], platform::defaultmode, [&] {
    char c;
    EXPECT_EQ(read(kept[0], &c, 1), 1);
    ++served;
  });
  // A turn first, so that the parent's set exists when the child is forked.
  EXPECT_TRUE(platform::runonce(platform::defaultmode, 0));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::removesource(kept[0]);
    platform::addsource(other[0], platform::defaultmode, [] {});
    platform::runonce(platform::defaultmode, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(write(kept[1], "x", 1), 1);
  ASSERT_EQ(write(other[1], "x", 1), 1);
  EXPECT_TRUE(platform::runonce(platform::defaultmode, 5000));
  EXPECT_EQ(served, 1);
  platform::removesource(kept[0]);
  for (int fd : {kept[0], kept[1], other[0], other[1]}) close(fd);
}

}  // namespace
