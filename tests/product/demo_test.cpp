// The demo end to end on its own private Xvfb: it completes, writes what it says, and the cursor step's mark
// is in the picture; without any X server it ends at once with a clear message.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "hx5host.hpp"
#include "png.h"
#include "xprobe.h"

namespace {

using product::image;
using testsupport::readfile;

// Runs the demo with args and DISPLAY unset; its exit status and standard output.
int demo(const std::string& args, std::string& output, const std::string& env = "") {
  const std::string log = ::testing::TempDir() + "hx5-demo-test-" + std::to_string(getpid()) + ".out";
  const int ws = std::system(
      ("timeout 60 env -u DISPLAY " + env + " " HX5DEMO " " + args + " >" + log + " 2>&1").c_str());
  output = readfile(log);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

bool reddish(std::uint32_t p) {
  return ((p >> 16) & 0xff) > 0xb0 && ((p >> 8) & 0xff) < 0x50 && (p & 0xff) < 0x50;
}

TEST(Demo, RunsTheWholeSessionHeadlessAndMarksThePoint) {
  const std::string out = ::testing::TempDir() + "hx5-demo-test-" + std::to_string(getpid());
  std::filesystem::remove_all(out);
  std::string output;
  ASSERT_EQ(demo("--out " + out, output), 0) << output;
  EXPECT_NE(output.find("session complete"), std::string::npos) << output;
  EXPECT_EQ(readfile(out + "/session.txt"), output);
  for (const char* f : {"window1.png", "window2.png", "window1-cursor.png", "trace.hx5"})
    EXPECT_NE(output.find("wrote " + out + "/" + f), std::string::npos) << f << " in\n" << output;

  // Every part of the session went to the server and was answered.
  const std::string trace = readfile(out + "/trace.hx5");
  for (const char* op :
       {"\ncr ", "\nst ", "\ner ", "\ndr ", "\nfi ", "\nfl\n", "\nrh ", "\nrd ", "\ncc ", "\ngr ", "\ngd\n"})
    EXPECT_NE(trace.find(op), std::string::npos) << op;
  EXPECT_EQ(trace.find("#!"), std::string::npos) << "a request failed";
  hx5host::scriptreader reader(out);
  std::set<int> styles;
  std::istringstream lines(trace);
  for (std::string l; std::getline(lines, l);) {
    hx5host::request q;
    bool blank = false;
    ASSERT_TRUE(reader.parse(l, q, blank)) << l;
    for (const hx5host::request::line& r : q.lines) styles.insert(r.lstyle);
  }
  EXPECT_EQ(styles, (std::set<int>{1, 2, 3, 4, 5, 6}));

  // The mark is where the cursor answer says, in the final picture of window 1.
  const std::string said = "cursor 1: key 'm' at plot (";
  const std::size_t at = output.find(said);
  ASSERT_NE(at, std::string::npos) << output;
  double px = 0, py = 0;
  ASSERT_EQ(std::sscanf(output.c_str() + at + said.size(), "%lf, %lf", &px, &py), 2) << output;
  const image w1(out + "/window1.png");
  ASSERT_TRUE(w1.ok());
  const int x = static_cast<int>(px * w1.width());
  const int y = static_cast<int>(py * w1.width());
  EXPECT_GT(w1.count(x, y, 12, reddish), 40) << "no red mark around (" << x << ", " << y << ")";

  // The raster window is mostly the colour ramp, not the white of an empty page.
  const image w2(out + "/window2.png");
  ASSERT_TRUE(w2.ok());
  const int cx = w2.width() / 2 - w2.width() / 10;
  const int cy = w2.height() / 2;
  EXPECT_EQ(w2.count(cx, cy, 20, [](std::uint32_t p) { return p == 0xffffff; }), 0);
  EXPECT_GT(w2.count(cx, cy, 20, [](std::uint32_t p) { return (p & 0xff) > ((p >> 16) & 0xff); }), 0);
  if (!HasFailure()) std::filesystem::remove_all(out);
}

TEST(Demo, WithoutAnyXServerItSaysSo) {
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(demo("--out " + ::testing::TempDir() + "hx5-demo-nox", output, "PATH=/nonexistent"), 1);
  EXPECT_NE(output.find("hx5-demo: no display, and no private one: Xvfb is not installed"), std::string::npos)
      << output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Demo, ADisplayThatCannotBeReachedIsSaidPlainly) {
  std::string output;
  EXPECT_EQ(demo("--out " + ::testing::TempDir() + "hx5-demo-nodisplay", output, "DISPLAY=:9999"), 1);
  EXPECT_NE(output.find("hx5-demo: cannot open the display :9999; --headless runs on a private Xvfb instead"),
            std::string::npos)
      << output;
}

}  // namespace
