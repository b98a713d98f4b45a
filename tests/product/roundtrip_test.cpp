// Record and play back: a script for each request kind is played by hx5play with the library's trace on,
// the trace is played again, and both runs must give the same replies and the same window pixels.

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hx5host.hpp"
#include "snap.h"
#include "xprobe.h"
#include "xserver.h"

namespace {

struct environment : ::testing::Environment {
  void SetUp() override { testsupport::startxserver(false); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

using testsupport::readfile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The replies hx5play printed, without their line numbers (a trace numbers its lines differently), and with
// the CPU times of ru cut off, since they differ from run to run.
std::vector<std::string> replies(const std::string& output) {
  std::vector<std::string> out;
  for (std::string l : lines(output)) {
    if (l.starts_with("snap ")) continue;
    l = l.substr(l.find(' ') + 1);
    if (l.starts_with("ru: ")) l = l.substr(0, l.find(" cpu "));
    out.push_back(l);
  }
  return out;
}

// The requests of a script, each written out again, so that an rd from a file and an inline rd compare.
std::vector<std::string> requests(const std::string& path) {
  hx5host::scriptreader reader(path.substr(0, path.rfind('/')));
  std::vector<std::string> out;
  for (const std::string& l : lines(readfile(path))) {
    hx5host::request q;
    bool blank = false;
    const hx5host::status st = reader.parse(l, q, blank);
    EXPECT_TRUE(st) << path << ": " << l << ": " << st.message;
    if (st && !blank) out.push_back(hx5host::formatrequest(q));
  }
  return out;
}

// What one run of hx5play gave.
struct run {
  int status = -1;     // its wait status
  std::string output;  // its standard output
};

// Runs hx5play on script with args; while it runs, keysym (when not 0) is pressed again and again with the
// pointer at (80, 60) of the window of slot 0, to answer cursor requests.
run play(const std::string& script, const std::string& args, unsigned long keysym) {
  const std::string out = script + ".out";
  const std::string cmd =
      "timeout 30 " HX5PLAY " " + args + " " + script + " >" + out + " 2>" + script + ".err";
  std::atomic<bool> done{false};
  std::thread user([&] {
    if (keysym == 0) return;
    std::string message;
    snap::display d = snap::open(message);
    if (!d) return;
    while (!done) {
      for (const snap::window& w : snap::windowsof(d.get(), -1))
        if (w.slot == 0) {
          snap::pointto(d.get(), w.xid, 80, 60);
          snap::presskey(d.get(), keysym);
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  run r;
  r.status = std::system(cmd.c_str());
  done = true;
  user.join();
  r.output = readfile(out);
  return r;
}

// One request kind: the script that shows it, and the key that answers it when it is a cursor request.
struct kind {
  const char* name;
  const char* script;
  unsigned long key;
};

const char* const window0 = "cr 0 0.05 0.05 0.3 0.2\nst 1 1 1 1,1,1 0,0,0 0.9,0.2,0.1 0.1,0.3,0.9\ner 0\n";

const kind kinds[] = {
    {"cr", "cr 1 0.35 0.05 0.5 0.2\ncr 0 0.05 0.05 0.3 0.2\ncr 5 0 0 1 1\nfl\n", 0},
    {"de", "cr 1 0.35 0.05 0.5 0.2\nde 1\nde 1\nde 9\nfl\n", 0},
    {"st", "st 3 4 2 1,1,1 0,0,0 0.9,0.2,0.1\ndr 1 1 2 0.1,0.1 0.9,0.5\nst 9 1 1\nfl\n", 0},
    {"er", "dr 2 1 1 0.1,0.1 0.9,0.5\ner 0\ndr 2 1 2 0.1,0.5 0.9,0.1\ner -1\nfl\n", 0},
    {"fl", "dr 3 1 2 0.2,0.2 0.8,0.2\nfl\nfl\n", 0},
    {"dr",
     "dr 1 1 1 0.05,0.05 0.95,0.05 | 2 2 2 0.05,0.15 0.95,0.15 | 3 3 3 0.05,0.25 0.95,0.25 | "
     "2 4 1 0.05,0.35 0.95,0.35 | 2 5 2 0.05,0.45 0.95,0.45 | 2 6 3 0.05,0.55 0.5,0.58 0.95,0.55\ndr\nfl\n",
     0},
    {"fi", "fi 2 0.1,0.1 0.4,0.1 0.25,0.4 | 3 0.5,0.1 0.9,0.1 0.9,0.5 0.5,0.5\nfi\nfl\n", 0},
    {"rh",
     "rh 0 4 3 0.1 0.1 0.9 0.5 0 0 3 2 0,0,0,1 11,1,0,0\nrd 0 0 1 2 3 4 5\nrd 0 6 7 8 9 10 11\nrd 0 1\nfl\n",
     0},
    {"rd", "rd 0 1 2\nrh 7 2 2 0 0 1 0.5 0 0 1 1 0,0,0,0 1,1,1,1\nfl\n", 0},
    {"cc", "dr 1 1 1 0.1,0.1 0.9,0.5\nfl\ncc 2 0.1 0.1\nfl\n", XK_k},
    {"ct", "fl\nct 0 0 0\nfl\n", XK_Return},
    {"gd", "gd\nfl\n", 0},
    {"gr", "gr 0\ngr 3\ngr -2\nfl\n", 0},
    {"ru", "ru\nru\nfl\n", 0},
};

TEST(RoundTrip, EachRequestKindPlaysBackAsRecorded) {
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string dir = ::testing::TempDir() + "hx5-roundtrip-" + std::to_string(getpid()) + "-" + k.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string script = dir + "/script.hx5";
    const std::string trace = dir + "/trace.hx5";
    {
      std::ofstream f(script);
      f << "# " << k.name << "\n" << window0 << k.script;
    }
    const run first = play(script, "--trace " + trace + " --snap " + dir + "/first", k.key);
    ASSERT_EQ(first.status, 0) << first.output << readfile(script + ".err");
    const run again = play(trace, "--snap " + dir + "/again", k.key);
    ASSERT_EQ(again.status, 0) << again.output << readfile(trace + ".err");

    // The trace holds the requests of the script, in order, and each reply as hx5play printed it.
    EXPECT_EQ(requests(trace), requests(script));
    std::vector<std::string> recorded;
    std::string op;
    for (const std::string& l : lines(readfile(trace))) {
      if (!l.starts_with("#")) op = l.substr(0, 2);
      if (l.starts_with("#> ")) recorded.push_back(op + ": " + l.substr(3));
    }
    std::string printed;
    for (const std::string& r : recorded) printed += "0 " + r + "\n";
    EXPECT_EQ(replies(first.output), replies(printed));
    EXPECT_EQ(replies(again.output), replies(first.output));

    // The same pixels in every window.
    const std::string a = dir + "/first/window1.png";
    const std::string b = dir + "/again/window1.png";
    ASSERT_NE(first.output.find("snap " + a), std::string::npos) << first.output;
    EXPECT_EQ(snap::comparepng(a, b), "");
    // What a failure leaves stays for a look; the rest goes.
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }
}

TEST(RoundTrip, AWrongLineSendsNothingAndNamesItsLine) {
  const std::string dir = ::testing::TempDir() + "hx5-roundtrip-" + std::to_string(getpid()) + "-wrong";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/script.hx5";
  {
    std::ofstream f(script);
    f << "gd\ncr 0 0.1 abc 0.4 0.3\nqq\nde 0\n";
  }
  const run r = play(script, "--trace " + dir + "/trace.hx5", 0);
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  const std::string err = readfile(script + ".err");
  EXPECT_NE(err.find("script.hx5:2: 'cr': expected y0 (a number), found 'abc'"), std::string::npos) << err;
  EXPECT_NE(err.find("script.hx5:3: expected a request"), std::string::npos) << err;
  // Nothing went out for the wrong lines: no window was opened, so de answers -1.
  EXPECT_NE(r.output.find("1 gd: result 0 width"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("4 de: result -1"), std::string::npos) << r.output;
  EXPECT_EQ(requests(dir + "/trace.hx5"), (std::vector<std::string>{"gd", "de 0"}));
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
