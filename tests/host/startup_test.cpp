// A server started by hand whose start-up fails: bad arguments, too few descriptors, a name already served.

#include "serverfixture.h"

namespace hosttest {
namespace {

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

}  // namespace
}  // namespace hosttest
