// Faults of the host's own making around the server process: a server started with standard descriptors
// closed, and a standard error whose reader has gone away.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "xprobe.h"
#include "xserver.h"

namespace {

namespace wire = hx5::wire;
using namespace testsupport;

struct environment : testing::Environment {
  void SetUp() override {
    startxserver(true);
    ASSERT_NE(probe(), nullptr);
  }
};
[[maybe_unused]] testing::Environment* const env = testing::AddGlobalTestEnvironment(new environment);

// A shell script that starts the real server with the given redirections (such as "2>&-", which closes
// descriptor 2), in place of itself, so that the server keeps the script's process id. Removed with it.
class wrapper {
 public:
  explicit wrapper(const std::string& redirections)
      : path_(testing::TempDir() + "hx5-wrapper-" + std::to_string(getpid()) + "-" + std::to_string(next++)) {
    std::ofstream out(path_);
    out << "#!/bin/sh\nexec '" << hx5host::defaultserver() << "' \"$@\" " << redirections << "\n";
    out.close();
    chmod(path_.c_str(), 0700);
  }
  ~wrapper() { std::remove(path_.c_str()); }
  wrapper(const wrapper&) = delete;
  wrapper& operator=(const wrapper&) = delete;
  const std::string& path() const { return path_; }

 private:
  static inline int next = 0;
  std::string path_;
};

// The result word of a request written into the buffer by hand.
std::int32_t exchanged(hx5host::session& s) {
  const hx5host::status st = s.exchange();
  EXPECT_TRUE(st) << st.message;
  return wire::load<std::int32_t>(s.buffer(), wire::hdr::result);
}

// Writes an rd chunk of count values of v by hand: the library never sends more values than an image misses.
std::int32_t chunk(hx5host::session& s, int window, int count, float v) {
  unsigned char* b = s.buffer();
  b[0] = 'r';
  b[1] = 'd';
  wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(window));
  wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(count));
  for (int i = 0; i < count; ++i)
    wire::store<float>(b, wire::rd::values + 4 * static_cast<std::size_t>(i), v);
  return exchanged(s);
}

// A host may start the server with standard descriptors closed. The server's own files (the transmit buffer,
// the X connection) must not take their numbers, or its diagnostic lines land in them. Every request here
// writes a line or makes the window system send events that do, and the raster chunk carries more values than
// the image misses, so that its line is written while the values still wait in the buffer.
class StandardDescriptors : public testing::TestWithParam<const char*> {};

TEST_P(StandardDescriptors, ClosedOnesDoNotReceiveTheServersLines) {
  const wrapper w(GetParam());
  hx5host::session s;
  hx5host::options o;
  o.server = w.path();
  o.requesttimeout = 5000;
  hx5host::status st = s.start(o);
  ASSERT_TRUE(st) << st.message;

  // A 640 by 512 window: plot units are 640 pixels, and plot y runs to 0.8.
  std::int32_t r = 7;
  st = s.cr(0, {0.1f, 0.1f, 0.35f, 0.3f}, r);
  ASSERT_TRUE(st) << st.message;
  EXPECT_EQ(r, 0);
  Window win = 0;
  ASSERT_TRUE(waitfor([&] { return (win = windowof(s.pid())) != 0; }));
  ASSERT_TRUE(s.er(0, r));
  EXPECT_EQ(r, 0);
  hx5host::displaymetrics m;
  ASSERT_TRUE(s.gd(m));
  EXPECT_EQ(m.result, 0);
  EXPECT_EQ(m.width, static_cast<float>(defaultwidth));
  hx5host::windowaspect a;
  ASSERT_TRUE(s.gr(0, a));
  EXPECT_EQ(a.result, 0);
  EXPECT_FLOAT_EQ(a.aspect, 0.8f);

  // A flat red image over pixels 64 to 576 across and 64 to 448 up, on a blue-to-red ramp: a value
  // overwritten by text shows as another colour. Its 160 by 100 values come in one chunk of as many values as
  // the buffer holds, so that they cover the buffer nearly whole, wherever the chunk's line would land.
  const hx5host::rampentry ramp[] = {{0, 0, 0, 1}, {1, 1, 0, 0}};
  hx5host::rasterheader h;
  h.iw = 160;
  h.ih = 100;
  h.plot = h.data = {0.1f, 0.1f, 0.9f, 0.7f};
  h.ramp = ramp;
  ASSERT_TRUE(s.rh(0, h, r));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(chunk(s, 0, static_cast<int>((s.size() - wire::rd::values) / 4), 1.0f), 0);
  ASSERT_TRUE(s.fl(r));
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(waitfor([&] { return shownpixel(win, 300, 250) == 0xFF0000; }))
      << std::hex << shownpixel(win, 300, 250);
  const screenshot shot(probe(), win);
  int wrong = 0;
  for (int y = 66; y < 446; ++y)
    for (int x = 66; x < 574; ++x) wrong += shot.at(x, y) != 0xFF0000 ? 1 : 0;
  EXPECT_EQ(wrong, 0) << "pixels of the image that are not red";
  EXPECT_EQ(shot.at(30, 30), 0xFFFFFFu);

  st = s.stop();
  EXPECT_TRUE(st) << st.message;
  EXPECT_TRUE(WIFEXITED(s.waitstatus()) && WEXITSTATUS(s.waitstatus()) == 0) << s.waitstatus();
}

// Descriptor 2 closed; 1 and 2; all three.
INSTANTIATE_TEST_SUITE_P(StartUp, StandardDescriptors, testing::Values("2>&-", "1>&- 2>&-", "0<&- 1>&- 2>&-"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.index == 0   ? "Stderr"
                                              : i.index == 1 ? "StdoutAndStderr"
                                                             : "All");
                         });

// A diagnostic written to a standard error that nobody reads any more fails, and the server goes on: here the
// host stays, closes the read end of the server's error pipe and then sends requests that write lines (an
// unknown request, a new window) and closes a window through the window manager's protocol.
TEST(Sigpipe, LinesToAPipeWithoutReaderDoNotEndTheServer) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  hx5host::session s;
  hx5host::options o;
  o.stderrfd = ends[1];
  hx5host::status st = s.start(o);
  close(ends[0]);
  close(ends[1]);
  ASSERT_TRUE(st) << st.message;

  unsigned char* b = s.buffer();
  b[0] = 'Z';
  b[1] = 'z';
  EXPECT_EQ(exchanged(s), -1);
  std::int32_t r = 7;
  st = s.cr(0, {0.1f, 0.1f, 0.3f, 0.25f}, r);
  ASSERT_TRUE(st) << st.message;
  EXPECT_EQ(r, 0);
  Window win = 0;
  ASSERT_TRUE(waitfor([&] { return (win = windowof(s.pid())) != 0; }));
  testsupport::askclose(probe(), win);
  hx5host::windowaspect a;
  EXPECT_TRUE(waitfor([&] { return s.gr(0, a) && std::isnan(a.aspect); })) << "the window did not close";

  // The server is still there to answer, and SIGTERM ends it as always.
  hx5host::displaymetrics m;
  st = s.gd(m);
  EXPECT_TRUE(st) << st.message;
  st = s.stop();
  EXPECT_TRUE(st) << st.message;
  EXPECT_TRUE(WIFEXITED(s.waitstatus()) && WEXITSTATUS(s.waitstatus()) == 0) << s.waitstatus();
}

}  // namespace
