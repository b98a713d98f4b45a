// The host link end to end: the real server binary, started by hand or through the host library.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "sanitized.h"
#include "xserver.h"

extern char** environ;

namespace {

namespace wire = hx5::wire;
using hx5host::errc;

class xenvironment : public testing::Environment {
 public:
  void SetUp() override { testsupport::startxserver(false); }
};
[[maybe_unused]] testing::Environment* const xenv = testing::AddGlobalTestEnvironment(new xenvironment);

int counter = 0;

std::string uniquename(const char* what) {
  return "/hx5-host-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(counter++);
}

// A file that receives a server's standard error, removed at the end of the test.
class logfile {
 public:
  logfile() : path_("/tmp" + uniquename("log") + ".log") {}
  ~logfile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // What has been written since the last call.
  std::string fresh() {
    const std::string all = text();
    std::string added = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return added;
  }

 private:
  std::string path_;
  std::size_t seen_ = 0;
};

hx5host::options logged(const logfile& log, std::size_t size = 65536) {
  hx5host::options o;
  o.size = size;
  o.stderrpath = log.path();
  return o;
}

// Runs the server with args, its standard error going to log, and returns its wait status.
int runserver(const std::vector<std::string>& args, const logfile& log) {
  std::string server = hx5host::defaultserver();
  std::vector<char*> argv{server.data()};
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, server.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    ADD_FAILURE() << "cannot start " << server << ": " << std::strerror(err);
    return -1;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int ws = 0;
  while (waitpid(pid, &ws, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      ADD_FAILURE() << "the server did not end within 10 s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ws;
}

bool semexists(const std::string& name) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) return false;
  sem_close(s);
  return true;
}

bool shmexists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The names a host prepares for a server started by hand: a semaphore and, when asked, a buffer.
class names {
 public:
  names(bool withsem, long shmbytes) : name(uniquename("names")) {
    if (withsem) sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (shmbytes >= 0) {
      const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      if (fd >= 0) {
        EXPECT_EQ(ftruncate(fd, shmbytes), 0);
        close(fd);
      }
    }
  }
  ~names() {
    if (sem != SEM_FAILED) sem_close(sem);
    sem_unlink(name.c_str());
    shm_unlink(name.c_str());
  }
  names(const names&) = delete;
  names& operator=(const names&) = delete;
  int posts() const {
    int v = -1;
    if (sem != SEM_FAILED) sem_getvalue(sem, &v);
    return v;
  }
  const std::string name;
  sem_t* sem = SEM_FAILED;
};

int exitcode(int ws) {
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Start-up failures of a server started by hand. NAME in a line stands for the common name.
struct startupcase {
  const char* label;    // the failure
  bool withsem;         // whether the semaphore exists
  long shmbytes;        // the buffer object's size, -1 for none
  const char* sizearg;  // the size argument, nullptr to give only two arguments
  const char* line;     // the server's standard error, exactly
  int posts;            // posts of the semaphore that the failure leaves
  bool removed;         // whether both names are gone afterwards
};

const startupcase startupcases[] = {
    {"two arguments", true, 4096, nullptr, "hx5:usage: hx5 <semaphore> <shared mem> <KET pid>.\n", 0, false},
    {"no semaphore", false, -1, "4096", "hx5:Unable to link to semaphore NAME: No such file or directory\n",
     -1, true},
    {"a semaphore without a buffer", true, -1, "4096",
     "hx5:Unable to open shared memory transmit buffer NAME: No such file or directory\n", 1, true},
    {"a size that is not a number", true, 4096, "many",
     "hx5:Unable to mmap shared memory transmit buffer size 0: Invalid argument\n", 1, true},
    {"a buffer smaller than the size", true, 4096, "65536",
     "hx5:Shared memory transmit buffer NAME holds 4096 bytes, fewer than the size 65536\n", 1, true},
    {"a size below the request header", true, 4096, "4",
     "hx5:Shared memory transmit buffer size 4 is below the 8-byte request header\n", 1, true},
};

TEST(StartUp, FailuresExitWithStatusOneAndReleaseTheHost) {
  for (const startupcase& c : startupcases) {
    SCOPED_TRACE(c.label);
    names n(c.withsem, c.shmbytes);
    logfile log;
    std::vector<std::string> args{n.name};
    if (c.sizearg != nullptr) {
      args.push_back(c.sizearg);
      args.push_back(std::to_string(getpid()));
    } else {
      args.push_back("4096");
    }
    const int ws = runserver(args, log);
    EXPECT_EQ(exitcode(ws), 1);
    EXPECT_EQ(log.text(), replace(c.line, "NAME", n.name));
    EXPECT_EQ(n.posts(), c.posts);
    if (c.removed) {
      EXPECT_FALSE(semexists(n.name));
      EXPECT_FALSE(shmexists(n.name));
    } else {
      EXPECT_TRUE(semexists(n.name));
      EXPECT_TRUE(shmexists(n.name));
    }
  }
}

// Starts the server with args under a limit of nofile descriptors, with only the standard descriptors open
// (standard error to log). Answers its process id, or -1.
pid_t startlimited(const std::vector<std::string>& args, const logfile& log, rlim_t nofile) {
  std::string server = hx5host::defaultserver();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{server.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
    close_range(3, ~0u, 0);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = nofile;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    execve(server.c_str(), argv.data(), environ);
    _exit(127);
  }
  return pid;
}

// How a start-up with too few descriptors may end: the line it writes, or none for a server that started,
// with the posts and the names that each leaves.
struct fewfdscase {
  const char* line;  // the start of the line on standard error; "" for a start-up that succeeded
  int status;        // the exit status; 0 for a server that started and then got SIGTERM
  int posts;         // posts of the semaphore
  bool removed;      // whether both names are gone afterwards
};

const fewfdscase fewfdscases[] = {
    {"hx5:Unable to link to semaphore ", 1, 0, false},
    {"hx5:Unable to open shared memory transmit buffer ", 1, 1, true},
    {"hx5:Unable to open the X display ", 1, 1, true},
    {"hx5:installMessagePort...: Unable to create local CFMessagePort!\n", 1, 1, true},
    {"hx5:Unable to create CFRunLoopSource!\n", 1, 0, false},
    {"", 0, 1, false},
};

// Each step of start-up that needs a descriptor fails in its own defined way when none is left, whatever the
// limit: the signal bridge's pipe, which needs two, fails at the limit where the port just fitted.
TEST(StartUp, TooFewDescriptorsFailAtTheStepThatNeedsOne) {
  // Their memory checks open a pipe, which no descriptor is left for.
  if (testsupport::sanitized) GTEST_SKIP() << "the sanitizers' runtime cannot run without spare descriptors";
  std::vector<const char*> seen;
  for (rlim_t nofile = 4; nofile <= 16; ++nofile) {
    SCOPED_TRACE(testing::Message() << "RLIMIT_NOFILE " << nofile);
    names n(true, 65536);
    logfile log;
    const pid_t pid = startlimited({n.name, "65536", std::to_string(getpid())}, log, nofile);
    ASSERT_GT(pid, 0);
    // It ends by itself, or posts and stays: then it has started, and SIGTERM ends it.
    int ws = 0;
    bool ended = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(ended = waitpid(pid, &ws, WNOHANG) == pid) && n.posts() == 0 &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ended = waitpid(pid, &ws, WNOHANG) == pid;
    }
    const bool started = !ended;
    if (started) {
      kill(pid, SIGTERM);
      waitpid(pid, &ws, 0);
    }
    const std::string text = log.text();
    const fewfdscase* c = nullptr;
    for (const fewfdscase& f : fewfdscases)
      if (*f.line == '\0' ? started && text.empty() : text.rfind(f.line, 0) == 0) c = &f;
    ASSERT_NE(c, nullptr) << "an outcome of no defined kind: " << text;
    seen.push_back(c->line);
    EXPECT_EQ(exitcode(ws), c->status) << text;
    EXPECT_EQ(n.posts(), c->posts) << text;
    EXPECT_EQ(semexists(n.name), !c->removed) << text;
    EXPECT_EQ(shmexists(n.name), !c->removed) << text;
    if (started) break;
  }
  // Somewhere between a limit too low for anything and one that is enough, the bridge alone failed.
  EXPECT_NE(std::find(seen.begin(), seen.end(), fewfdscases[4].line), seen.end());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), fewfdscases[5].line) << "no limit up to 16 let the server start";
}

TEST(StartUp, SecondServerUnderARunningNameFailsAndTheFirstServesOn) {
  logfile firstlog;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(firstlog))) << "start";
  logfile log;
  const int ws = runserver({s.name(), std::to_string(s.size()), std::to_string(getpid())}, log);
  EXPECT_EQ(exitcode(ws), 1);
  EXPECT_EQ(log.text(),
            "hx5:installMessagePort...: Unable to create local CFMessagePort!\n"
            "hx5:Unable to initialize signalling port '" +
                s.name() + "'\n");
  // Its failure posts exactly once and removes both names.
  EXPECT_TRUE(s.awaitpost(2000));
  EXPECT_EQ(s.awaitpost(200).code, errc::timeout);
  EXPECT_FALSE(semexists(s.name()));
  EXPECT_FALSE(shmexists(s.name()));
  // The first keeps its open semaphore and mapping.
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  EXPECT_EQ(u.result, 0);
  EXPECT_TRUE(s.stop());
}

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

TEST(HostLink, TruncatedBufferRefusesTheRequestAndTheServerLives) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  const int fd = shm_open(s.name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // 1000 colours: the planes run on past the first page, which is all that the truncation leaves. The host
  // writes them before it truncates, as the pages past the end would fault for it too.
  unsigned char* b = s.buffer();
  b[0] = 's';
  b[1] = 't';
  wire::store<std::int16_t>(b, wire::st::ncol, 1000);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_TRUE(s.exchange());
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), -1);
  EXPECT_EQ(log.fresh(), "hx5:Transmit buffer truncated to 4096 of 65536 bytes, request refused\n");
  // Once the host restores the size, requests are served again.
  ASSERT_EQ(ftruncate(fd, 65536), 0);
  close(fd);
  const std::vector<float> plane(1000, 0.5f);
  std::int32_t r = 7;
  ASSERT_TRUE(s.st(1, 1, 0, plane, plane, plane, r));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(log.fresh(), "");
  EXPECT_TRUE(s.stop());
  EXPECT_EQ(exitcode(s.waitstatus()), 0);
}

TEST(HostLink, ReplyPastTheBufferEndIsRefused) {
  // A 12-byte buffer holds the header but not the 16-byte reply of ru.
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log, 12)));
  unsigned char* b = s.buffer();
  b[0] = 'r';
  b[1] = 'u';
  ASSERT_TRUE(s.exchange());
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), -1);
  EXPECT_EQ(log.fresh(),
            "hx5:ru: request of 16 bytes runs past the end of the 12-byte transmit buffer, refused\n");
  // The library refuses to encode it in the first place.
  hx5host::usage u;
  EXPECT_EQ(s.ru(u).code, errc::argument);
}

// Requests whose lists reach past the end of a 4096-byte buffer, written raw.
struct listcase {
  const char* label;
  void (*fill)(unsigned char* b);  // writes the request
};

void put16(unsigned char* b, std::size_t off, int v) {
  wire::store<std::int16_t>(b, off, static_cast<std::int16_t>(v));
}

const listcase listcases[] = {
    {"dr, one record of 32767 points",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 1);
       put16(b, wire::dr::first + wire::dr::npts, 32767);
     }},
    {"dr, a second record past the end",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 2);
       // The first record (bytes 8-2415) fits; the second would end at byte 4824.
       put16(b, wire::dr::first + wire::dr::npts, 300);
       put16(b, wire::dr::first + wire::dr::record(300) + wire::dr::npts, 300);
     }},
    {"dr, records counted past the end", [](unsigned char* b) { put16(b, wire::hdr::count, 32767); }},
    {"dr, a negative point count",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 1);
       put16(b, wire::dr::first + wire::dr::npts, -5);
     }},
    {"fi, one record of 1000 corners",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 1);
       put16(b, wire::fi::first + wire::fi::npts, 1000);
     }},
    {"fi, a negative corner count",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 1);
       put16(b, wire::fi::first + wire::fi::npts, -1);
     }},
    {"st, 1000 colours", [](unsigned char* b) { put16(b, wire::st::ncol, 1000); }},
    {"rh, a ramp of 256 entries",
     [](unsigned char* b) { wire::store<std::int32_t>(b, wire::rh::ntab, 256); }},
    {"rd, 2000 values", [](unsigned char* b) { put16(b, wire::hdr::count, 2000); }},
    {"rd, a negative count", [](unsigned char* b) { put16(b, wire::hdr::count, -3); }},
};

void PrintTo(const listcase& c, std::ostream* os) {
  *os << c.label;
}

// A test name made of the label's letters and digits.
std::string casename(const testing::TestParamInfo<listcase>& i) {
  std::string n;
  for (const char* p = i.param.label; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
  return n;
}

class ListPastTheEnd : public testing::TestWithParam<listcase> {};

TEST_P(ListPastTheEnd, IsRefusedWhole) {
  const listcase& c = GetParam();
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log, 4096)));
  unsigned char* b = s.buffer();
  std::memset(b, 0, s.size());
  b[0] = static_cast<unsigned char>(c.label[0]);
  b[1] = static_cast<unsigned char>(c.label[1]);
  c.fill(b);
  ASSERT_TRUE(s.exchange());
  const std::string line = log.fresh();
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), -1);
  // One line that names the request and says that it was refused.
  EXPECT_EQ(line.rfind(std::string("hx5:") + c.label[0] + c.label[1] + ":", 0), 0u) << line;
  EXPECT_NE(line.find("refused\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  EXPECT_EQ(u.result, 0);
}

INSTANTIATE_TEST_SUITE_P(HostLink, ListPastTheEnd, testing::ValuesIn(listcases), casename);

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
