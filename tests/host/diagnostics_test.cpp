// The server's standard error as the host sees it: each line handed to the host's handler by the time the
// call after it returns, nothing on the host's own standard error by default, the last lines in the message
// of a failed start (the real server without a display), a flood that never stops the server, and no read
// of the pipe per answer where no handler takes the lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hx5host.hpp"

extern "C" int cface_diagnostics(const char* server, char* lines, std::size_t capacity);

namespace {

using hx5host::errc;
using lines = std::vector<std::string>;

std::string programfolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Options for the stand-in whose diagnostics go to got.
hx5host::options collecting(lines& got) {
  hx5host::options o;
  o.server = programfolder() + "/host_standin";
  o.diagnostic = [&got](std::string_view line) { got.emplace_back(line); };
  return o;
}

TEST(Diagnostics, EachLineReachesTheHandlerBeforeTheCallAfterItReturns) {
  lines got;
  hx5host::session s;
  ASSERT_TRUE(s.start(collecting(got)));
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  EXPECT_EQ(got, lines{"ru 0 0"});
  hx5host::displaymetrics m;
  ASSERT_TRUE(s.gd(m));
  EXPECT_EQ(got, (lines{"ru 0 0", "gd 0 0"}));
  // A line of 10000 bytes comes in pieces of at most 4096; its unterminated end comes when the server ends.
  hx5host::windowaspect w;
  ASSERT_TRUE(s.gr(12, w));
  EXPECT_EQ(got, (lines{"ru 0 0", "gd 0 0", "gr 12 0", std::string(4096, 'x'), std::string(4096, 'x')}));
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(got.back(), std::string(10000 - 2 * 4096, 'x'));
}

// The read system calls this process has made so far, as the kernel counts them.
long readcalls() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long value = 0;
  while (in >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

// Lines are read after each answer only for a handler: without one they would be dropped, and the read would
// cost every request a system call. The stand-in writes a line for every request.
TEST(Diagnostics, ThePipeIsReadAfterEachAnswerOnlyForAHandler) {
  constexpr int requests = 100;
  if (readcalls() < 0) GTEST_SKIP() << "the kernel gives no read count in /proc/self/io";
  for (const bool handler : {true, false}) {
    SCOPED_TRACE(handler ? "a handler" : "no handler");
    lines got;
    hx5host::options o = collecting(got);
    if (!handler) o.diagnostic = nullptr;
    hx5host::session s;
    ASSERT_TRUE(s.start(o));
    hx5host::displaymetrics m;
    const long before = readcalls();
    for (int i = 0; i < requests; ++i) ASSERT_TRUE(s.gd(m));
    const long reads = readcalls() - before;
    if (handler) {
      EXPECT_GE(reads, requests);
      EXPECT_EQ(got.size(), static_cast<std::size_t>(requests));
    } else {
      // A few reads at most: the count's own, and a slice that a loaded machine lets run out.
      EXPECT_LT(reads, requests / 2);
    }
    ASSERT_TRUE(s.stop());
  }
}

TEST(Diagnostics, AHandlerThatThrowsLosesOnlyItsLine) {
  lines got;
  hx5host::options o = collecting(got);
  o.diagnostic = [&got](std::string_view line) {
    if (line.starts_with("ru")) throw std::runtime_error("refused");
    got.emplace_back(line);
  };
  hx5host::session s;
  ASSERT_TRUE(s.start(o));
  hx5host::usage u;
  hx5host::displaymetrics m;
  EXPECT_TRUE(s.ru(u));
  EXPECT_TRUE(s.gd(m));
  EXPECT_EQ(got, lines{"gd 0 0"});
}

TEST(Diagnostics, ByDefaultNothingReachesTheHostsStandardError) {
  const std::string capture = ::testing::TempDir() + "hx5-diagnostics-stderr-" + std::to_string(getpid());
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(saved, 0);
  dup2(file, STDERR_FILENO);
  close(file);
  {
    hx5host::session s;
    hx5host::options o;
    o.server = programfolder() + "/host_standin";
    const hx5host::status st = s.start(o);
    hx5host::usage u;
    if (st) s.ru(u);
    s.stop();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(slurp(capture), "");
  std::remove(capture.c_str());
}

TEST(Diagnostics, TheCFaceHandsLinesToTheHandlerSetBeforeTheStart) {
  char text[256] = "";
  EXPECT_EQ(cface_diagnostics((programfolder() + "/host_standin").c_str(), text, sizeof text), 0) << text;
  EXPECT_STREQ(text, "ru 0 0\ngd 0 0\n");
}

TEST(Diagnostics, AFailedStartEndsWithTheServersLastLines) {
  const char* display = getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  const std::string log = ::testing::TempDir() + "hx5-diagnostics-start-" + std::to_string(getpid()) + ".log";
  for (bool tofile : {false, true}) {
    SCOPED_TRACE(tofile ? "a log file" : "the pipe");
    lines got;
    hx5host::options o;
    o.server = programfolder() + "/hx5";
    o.diagnostic = [&got](std::string_view line) { got.emplace_back(line); };
    if (tofile) o.stderrpath = log;
    hx5host::session s;
    const hx5host::status st = s.start(o);
    EXPECT_EQ(st.code, errc::exited);
    const std::string cause = "start: the server ended with exit status 1 during start-up: ";
    EXPECT_TRUE(st.message.starts_with(cause + "hx5:Unable to open the X display")) << st.message;
    // The handler saw the same line; with a log file, the file took it instead.
    const std::string said = st.message.substr(cause.size());
    if (tofile) {
      EXPECT_TRUE(got.empty());
      EXPECT_NE(slurp(log).find(said), std::string::npos) << slurp(log);
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), said);
    }
  }
  std::remove(log.c_str());
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
}

// Every line the handler got is a whole line of the stand-in's flood, each later than the one before, or
// the stand-in's log line of one of the requests made.
void expectwholeflood(const lines& got) {
  int last = -1;
  for (const std::string& line : got) {
    if (line == "gr 10 0" || line == "gr 11 0" || line == "ru 0 0" || line == "hx5:flood done") continue;
    ASSERT_EQ(line.size(), 63u) << line;
    ASSERT_TRUE(line.starts_with("hx5:flood ")) << line;
    ASSERT_TRUE(line.ends_with(" padding")) << line;
    const int i = std::stoi(line.substr(10, 6));
    ASSERT_GT(i, last) << line;
    last = i;
  }
}

TEST(Diagnostics, AFloodWhileTheHostWaitsIsDrainedAndTheAnswerComes) {
  lines got;
  hx5host::options o = collecting(got);
  o.requesttimeout = 60000;
  hx5host::session s;
  ASSERT_TRUE(s.start(o));
  hx5host::windowaspect w;
  const hx5host::status st = s.gr(11, w);
  ASSERT_TRUE(st) << st.message;
  EXPECT_EQ(w.result, -1);
  EXPECT_GT(got.size(), 1u);
  expectwholeflood(got);
  hx5host::usage u;
  EXPECT_TRUE(s.ru(u));
}

TEST(Diagnostics, AHostThatDoesNotReadNeverStopsTheServer) {
  lines got;
  hx5host::session s;
  ASSERT_TRUE(s.start(collecting(got)));
  hx5host::windowaspect w;
  ASSERT_TRUE(s.gr(10, w));
  // The stand-in now writes several pipes full and posts when it is through. The host makes no call of the
  // library meanwhile: it waits on the semaphore itself, so nothing drains the pipe.
  sem_t* sem = sem_open(s.name().c_str(), 0);
  ASSERT_NE(sem, SEM_FAILED);
  timespec limit{};
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 30;
  int r;
  do r = sem_timedwait(sem, &limit);
  while (r != 0 && errno == EINTR);
  sem_close(sem);
  EXPECT_EQ(r, 0) << "the server did not get through its diagnostics";
  // What the pipe still held comes whole with the next call; the rest is lost.
  hx5host::usage u;
  EXPECT_TRUE(s.ru(u));
  EXPECT_TRUE(s.stop());
  EXPECT_GT(got.size(), 1u);
  expectwholeflood(got);
}

}  // namespace
