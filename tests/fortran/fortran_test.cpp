// The Fortran module through a host written in Fortran: the host draws, asks the server's queries and runs
// two cursor operations on a private X server 1440 by 900 pixels with openbox, while this test reads back
// what the window shows, answers the cursor through XTEST, and compares what the host printed with what the X
// server knows. The host checks every status and result itself; this test checks the values.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "../cursor/wmsync.h"
#include "xprobe.h"
#include "xserver.h"

extern char** environ;

namespace {

using namespace testsupport;

struct environment : ::testing::Environment {
  void SetUp() override {
    startxserver(true, 1440, 900);
    ASSERT_NE(probe(), nullptr);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// The Fortran host as a child process whose standard output this test reads line by line.
class fortranhost {
 public:
  explicit fortranhost(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all{FORTRANHOST};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, FORTRANHOST, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
  }
  ~fortranhost() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  fortranhost(const fortranhost&) = delete;
  fortranhost& operator=(const fortranhost&) = delete;

  pid_t pid() const { return pid_; }

  // The next line it printed, waiting up to ms milliseconds; false at its end or on a time-out.
  bool line(std::string& out, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (const std::size_t nl = pending_.find('\n'); nl != std::string::npos) {
        out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        printed_ += out + "\n";
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads lines up to and including the one that begins with word; false if it never comes.
  bool until(const std::string& word) {
    std::string l;
    while (line(l))
      if (l.rfind(word, 0) == 0) return true;
    return false;
  }

  // Everything it printed up to now, for a failure's message.
  const std::string& printed() const { return printed_; }

  // Its exit status, waiting for its end.
  int wait() {
    std::string l;
    while (line(l)) {
    }
    int ws = 0;
    if (waitpid(pid_, &ws, 0) != pid_) return -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }

 private:
  pid_t pid_ = -1;       // the host's process id
  int out_ = -1;         // read end of its standard output
  int status_ = -1;      // its exit status once reaped
  std::string pending_;  // read but not yet taken as lines
  std::string printed_;  // every line taken so far
};

// The words after the first of the printed line that begins with word.
std::vector<std::string> fields(const std::string& printed, const std::string& word) {
  std::istringstream in(printed);
  std::string l;
  while (std::getline(in, l))
    if (l.rfind(word + " ", 0) == 0) {
      std::istringstream w(l.substr(word.size() + 1));
      std::vector<std::string> out;
      for (std::string f; w >> f;) out.push_back(f);
      return out;
    }
  return {};
}

float number(const std::vector<std::string>& f, std::size_t i) {
  return i < f.size() ? std::stof(f[i]) : NAN;
}

// The process that the host started: its only child.
pid_t childof(pid_t pid) {
  const std::string s =
      readfile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return s.empty() ? 0 : static_cast<pid_t>(std::stol(s));
}

Window focus() {
  Window f = 0;
  int revert = 0;
  XGetInputFocus(probe(), &f, &revert);
  return f;
}

// Whether the window shows a dark pixel at (x, y) of its content (y up) or next to it: a crosshair line.
bool ink(Window w, int x, int y) {
  for (int j = y - 1; j <= y + 1; ++j)
    for (int i = x - 1; i <= x + 1; ++i) {
      const unsigned long p = shownpixel(w, i, j);
      if (((p >> 16) & 0xff) < 0xa0 && ((p >> 8) & 0xff) < 0xa0 && (p & 0xff) < 0xa0) return true;
    }
  return false;
}

void type(KeySym sym) {
  const KeyCode code = XKeysymToKeycode(probe(), sym);
  XTestFakeKeyEvent(probe(), code, True, CurrentTime);
  XTestFakeKeyEvent(probe(), code, False, CurrentTime);
  XSync(probe(), False);
}

// Which of red, green and blue is strongest in pixel p.
char dominant(unsigned long p) {
  const unsigned long r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
  return r > g && r > b ? 'r' : g > r && g > b ? 'g' : b > r && b > g ? 'b' : '?';
}

bool reddish(unsigned long p) {
  return ((p >> 16) & 0xff) > 0xb0 && ((p >> 8) & 0xff) < 0x50 && (p & 0xff) < 0x50;
}

TEST(FortranHost, DrawsQueriesAndAnswersTheCursor) {
  const std::string base = ::testing::TempDir() + "hx5-fortran-" + std::to_string(getpid());
  fortranhost host({"draw", HX5SERVER, base + ".log", base + ".hx5"});
  ASSERT_GT(host.pid(), 0);
  ASSERT_TRUE(host.until("drawn")) << host.printed() << readfile(base + ".log");

  // The window where the host asked for it: 600 by 400 pixels, its lower left at (576, 432).
  const pid_t server = childof(host.pid());
  Window w = 0;
  ASSERT_TRUE(waitfor([&] { return (w = titled(server, "KET 1 - active")) != 0 && focus() == w; }));
  geometry g;
  ASSERT_TRUE(waitfor([&] {
    g = geometryof(probe(), w);
    return g.x == 576 && g.y == 900 - 432 - 400 && g.w == 600 && g.h == 400;
  })) << g.x
      << "," << g.y << " " << g.w << "x" << g.h;

  // What it shows, a plot unit being 600 pixels: the red sine through the points the host computed, the
  // black triangle, and the image, which spans its cells' centres (42 to 102 pixels), by row and column.
  ASSERT_TRUE(waitfor([&] { return dominant(shownpixel(w, 44, 44)) == 'b'; }))
      << std::hex << shownpixel(w, 44, 44);
  for (int i : {0, 30, 61, 99}) {
    const double x = 0.3 + 0.006 * i, y = 0.35 + 0.15 * std::sin(i / 10.0);
    const int px = static_cast<int>(std::lround(x * 600)), py = static_cast<int>(std::lround(y * 600));
    bool found = false;
    for (int j = py - 2; j <= py + 2; ++j) found = found || reddish(shownpixel(w, px, j));
    EXPECT_TRUE(found) << "point " << i << " at " << px << "," << py;
  }
  EXPECT_EQ(shownpixel(w, 560, 60), 0x000000u);
  EXPECT_EQ(shownpixel(w, 500, 60), 0xffffffu);
  EXPECT_EQ(dominant(shownpixel(w, 100, 44)), 'g');
  EXPECT_EQ(dominant(shownpixel(w, 44, 100)), 'r');
  EXPECT_EQ(dominant(shownpixel(w, 100, 100)), 'r');
  EXPECT_EQ(shownpixel(w, 30, 30), 0xffffffu);

  // The options went in, and the accessors answer Fortran values.
  const std::string& p = host.printed();
  const std::vector<std::string> buffer = fields(p, "buffer");
  ASSERT_EQ(buffer.size(), 2u) << p;
  EXPECT_EQ(buffer[0], "4096");
  EXPECT_EQ(buffer[1].rfind("/hx5-", 0), 0u) << p;

  // The replies, as the X server knows them.
  EXPECT_FLOAT_EQ(number(fields(p, "gd"), 0), 1440.0f) << p;
  EXPECT_FLOAT_EQ(number(fields(p, "gd"), 1), 900.0f / 1440.0f) << p;
  EXPECT_NEAR(number(fields(p, "gr"), 0), 400.0f / 600.0f, 1e-6) << p;
  const std::vector<std::string> ru = fields(p, "ru");
  ASSERT_EQ(ru.size(), 3u) << p;
  EXPECT_GT(number(ru, 0), 0.0f);
  EXPECT_GE(number(ru, 1), 0.0f);
  EXPECT_GE(number(ru, 2), 0.0f);

  // A key at view pixel (300, 350), once the crosshair follows the pointer there.
  cursortest::syncwm(probe());
  XTestFakeMotionEvent(probe(), DefaultScreen(probe()), g.x + 300, g.y + g.h - 350, CurrentTime);
  XSync(probe(), False);
  ASSERT_TRUE(waitfor([&] { return ink(w, 5, 350) && ink(w, 590, 350) && ink(w, 300, 395); }))
      << readfile(base + ".log");
  cursortest::syncwm(probe());
  type(XK_k);
  ASSERT_TRUE(host.until("cc")) << host.printed() << readfile(base + ".log");
  const std::vector<std::string> cc = fields(host.printed(), "cc");
  EXPECT_FLOAT_EQ(number(cc, 0), 0.5f) << host.printed();
  EXPECT_FLOAT_EQ(number(cc, 1), 350.0f / 600.0f) << host.printed();
  EXPECT_EQ(cc.size() > 2 ? cc[2] : "", "107");

  // Then a typed line, once the rubber band from the anchor at (150, 60) shows that the host is in ct; the
  // text comes back blank-padded.
  ASSERT_TRUE(waitfor([&] { return ink(w, 225, 205) && ink(w, 5, 350); })) << readfile(base + ".log");
  cursortest::syncwm(probe());
  type(XK_o);
  type(XK_k);
  type(XK_Return);
  EXPECT_EQ(host.wait(), 0) << host.printed() << readfile(base + ".log");
  const std::vector<std::string> ct = fields(host.printed(), "ct");
  EXPECT_FLOAT_EQ(number(ct, 0), 0.5f) << host.printed();
  EXPECT_FLOAT_EQ(number(ct, 1), 350.0f / 600.0f) << host.printed();
  // Two bytes typed, then the blanks of a 16-character variable.
  EXPECT_NE(host.printed().find(" 2 [ok              ]\n"), std::string::npos) << host.printed();

  // A request after the stop failed with the state status and the library's message, which names it.
  EXPECT_NE(host.printed().find("after stop 6 'fl': "), std::string::npos) << host.printed();

  // The pens and records went out in the order the C structures hold them.
  const std::string trace = readfile(base + ".hx5");
  EXPECT_NE(trace.find("\nst 1 2 2 1,1,1 0,0,0 0.8,0.1,0.1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\ndr 2 1 2 0.3,0.35 0.3060"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\nfi 1 0.8,0.05 0.95,0.05 0.95,0.2\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\ndr 1 3 2 0.1,0.6 0.9,0.6 | 2 5 0 0.1,0.62 0.5,0.64 0.9,0.62\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("\nfi 2 0.1,0.62 0.5,0.64 0.9,0.62 | 0 0.1,0.6 0.9,0.6\n"), std::string::npos)
      << trace;
  // The image went twice: whole through hx5host_raster, then as its header and a chunk a row.
  const std::string header = "\nrh 0 2 2 0.02 0.02 0.22 0.22 0.07 0.07 0.17 0.17 0,0,0,1 1,0,1,0 2,1,0,0\n";
  const std::size_t first = trace.find(header);
  ASSERT_NE(first, std::string::npos) << trace;
  EXPECT_NE(trace.find(header, first + 1), std::string::npos) << trace;
  // The values in Fortran order, values(i, j) being column i - 1 of row j - 1.
  EXPECT_NE(trace.find("\nrd 0 @"), std::string::npos) << trace;
  EXPECT_EQ(readfile(base + ".hx5.values"), "0\n1\n2\n2\n0\n1\n2\n2\n");
  if (!HasFailure()) {
    std::remove((base + ".log").c_str());
    std::remove((base + ".hx5").c_str());
    std::remove((base + ".hx5.values").c_str());
  }
}

TEST(FortranHost, AFailedStartGivesTheLibrarysMessageAsAFortranString) {
  fortranhost host({"missing"});
  ASSERT_GT(host.pid(), 0);
  EXPECT_EQ(host.wait(), 0) << host.printed();
  // The trailing blanks of the Fortran string are not part of the path; a request without a session is
  // refused with the state status.
  EXPECT_NE(host.printed().find("start 3 ["), std::string::npos) << host.printed();
  EXPECT_NE(host.printed().find("/nonexistent/hx5 "), std::string::npos) << host.printed();
  EXPECT_EQ(host.printed().find("/nonexistent/hx5  "), std::string::npos) << host.printed();
  EXPECT_NE(host.printed().find("gd 6 [hx5host: no session]\n"), std::string::npos) << host.printed();
}

// The module's constants are those of the C header, every one of them.
TEST(FortranHost, TheConstantsAreTheCHeaders) {
  std::map<std::string, long> header;
  std::istringstream in(readfile(HX5HOST_HEADER));
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    std::string define, name, value;
    if (w >> define >> name >> value && define == "#define" && name.rfind("HX5HOST_", 0) == 0)
      header[name] = std::stol(value, nullptr, 0);
  }
  ASSERT_GE(header.size(), 9u);
  fortranhost host({"constants"});
  ASSERT_EQ(host.wait(), 0) << host.printed();
  std::map<std::string, long> module;
  std::istringstream out(host.printed());
  for (std::string name; out >> name;) out >> module[name];
  EXPECT_EQ(module, header) << host.printed();
}

}  // namespace
