// The window requests end to end: the real server, driven through the host library under a private X server
// with openbox, and what the X server shows read back through Xlib.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "xprobe.h"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace testsupport;

struct environment : ::testing::Environment {
  void SetUp() override {
    startxserver(true);
    ASSERT_NE(probe(), nullptr);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

struct WindowsServer : ::testing::Test {
  hx5host::session s;
  // One log per process: ctest may run the cases side by side.
  std::string log = ::testing::TempDir() + "hx5-windows-server-" + std::to_string(getpid()) + ".log";
  void SetUp() override {
    hx5host::options o;
    o.stderrpath = log;
    const hx5host::status st = s.start(o);
    ASSERT_TRUE(st) << st.message;
  }
  void TearDown() override {
    s.stop();
    std::remove(log.c_str());
  }
};

TEST_F(WindowsServer, A1280By768WindowOnA2560WideDisplayAndTheQueries) {
  std::int32_t r = 7;
  ASSERT_TRUE(s.cr(0, {0.1f, 0.1f, 0.6f, 0.4f}, r));
  EXPECT_EQ(r, 0);
  Window w = 0;
  ASSERT_TRUE(waitfor([&] { return (w = titled(s.pid(), "KET 1 - active")) != 0; }));
  const geometry g = geometryof(probe(), w);
  EXPECT_EQ(g.x, 256);
  EXPECT_EQ(g.y, 1440 - 256 - 768);
  EXPECT_EQ(g.w, 1280);
  EXPECT_EQ(g.h, 768);
  EXPECT_NE(occurrences(readfile(log), " scale 1280.000.\n"), 0u);

  hx5host::displaymetrics d;
  ASSERT_TRUE(s.gd(d));
  EXPECT_EQ(d.result, 0);
  EXPECT_FLOAT_EQ(d.width, 2560.0f);
  EXPECT_FLOAT_EQ(d.aspect, 0.5625f);

  hx5host::windowaspect a;
  ASSERT_TRUE(s.gr(0, a));
  EXPECT_EQ(a.result, 0);
  EXPECT_FLOAT_EQ(a.aspect, 0.6f);
  ASSERT_TRUE(s.gr(3, a));
  EXPECT_EQ(a.result, 0);
  EXPECT_TRUE(std::isnan(a.aspect));

  // gr for slot 9 by hand: -1, and the aspect field keeps the bytes of the request.
  unsigned char* buf = s.buffer();
  std::memcpy(buf, "gr  ", 4);
  hx5::wire::store<std::int16_t>(buf, hx5::wire::hdr::window, 9);
  hx5::wire::store<std::uint32_t>(buf, hx5::wire::gr::aspect, 0xdeadbeefu);
  ASSERT_TRUE(s.exchange());
  EXPECT_EQ(hx5::wire::load<std::int32_t>(buf, hx5::wire::hdr::result), -1);
  EXPECT_EQ(hx5::wire::load<std::uint32_t>(buf, hx5::wire::gr::aspect), 0xdeadbeefu);

  // A request too short for the buffer is not read past its end; out-of-range slots are refused.
  for (int bad : {5, -1}) {
    ASSERT_TRUE(s.cr(bad, {0.1f, 0.1f, 0.2f, 0.2f}, r));
    EXPECT_EQ(r, -1);
    ASSERT_TRUE(s.er(bad, r));
    EXPECT_EQ(r, -1);
    ASSERT_TRUE(s.de(bad, r));
    EXPECT_EQ(r, -1);
  }
  ASSERT_TRUE(s.er(0, r));
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(s.fl(r));
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(s.de(0, r));
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(waitfor([&] { return windowsof(s.pid()).empty(); }));
  ASSERT_TRUE(s.de(0, r));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(occurrences(readfile(log), "hx5:KETView: will close.\n"), 1u);
}

TEST_F(WindowsServer, TheUsersCloseReleasesItsSlotOnce) {
  std::int32_t r = 7;
  ASSERT_TRUE(s.cr(0, {0.1f, 0.1f, 0.3f, 0.3f}, r));
  ASSERT_TRUE(s.cr(1, {0.4f, 0.1f, 0.6f, 0.3f}, r));
  Window w0 = 0;
  ASSERT_TRUE(waitfor([&] { return (w0 = titled(s.pid(), "KET 1 - inactive")) != 0; }));
  ASSERT_TRUE(waitfor([&] { return titled(s.pid(), "KET 2 - active") != 0; }));
  // The window manager closes window 1 as its close button does.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w0;
  ev.xclient.message_type = XInternAtom(probe(), "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[1] = 2;
  XSendEvent(probe(), DefaultRootWindow(probe()), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &ev);
  XFlush(probe());
  ASSERT_TRUE(waitfor([&] { return windowsof(s.pid()).size() == 1; }));
  hx5host::windowaspect a;
  ASSERT_TRUE(s.gr(0, a));
  EXPECT_TRUE(std::isnan(a.aspect));
  ASSERT_TRUE(s.gr(1, a));
  EXPECT_FLOAT_EQ(a.aspect, 1.0f);
  ASSERT_TRUE(s.de(0, r));
  EXPECT_EQ(r, -1);
  // fl still acts on slot 1, the current one.
  ASSERT_TRUE(s.fl(r));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(occurrences(readfile(log), "hx5:KETView: will close.\n"), 1u);
  // A new cr for slot 0 builds a new window, and the next er touches no closed window.
  ASSERT_TRUE(s.cr(0, {0.1f, 0.1f, 0.3f, 0.3f}, r));
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(s.er(1, r));
  ASSERT_TRUE(waitfor([&] { return titled(s.pid(), "KET 1 - inactive") != 0; }));
  EXPECT_NE(titled(s.pid(), "KET 1 - inactive"), w0);
  EXPECT_NE(titled(s.pid(), "KET 2 - active"), 0u);
}

TEST(StartUp, WithoutADisplayTheHostIsReleasedAndTheStatusIs1) {
  const std::string saved = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  const std::string log = ::testing::TempDir() + "hx5-windows-nodisplay-" + std::to_string(getpid()) + ".log";
  // The line says which display was tried, or that there was none to try.
  struct nodisplay {
    const char* display;  // DISPLAY for the server; null: unset
    const char* line;     // the line it must write
  };
  for (const nodisplay c : {nodisplay{nullptr, "hx5:Unable to open the X display: DISPLAY is not set\n"},
                            nodisplay{"", "hx5:Unable to open the X display: DISPLAY is not set\n"},
                            nodisplay{":987", "hx5:Unable to open the X display ':987'\n"}}) {
    SCOPED_TRACE(c.display != nullptr ? c.display : "(unset)");
    if (c.display == nullptr)
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", c.display, 1);
    hx5host::session s;
    hx5host::options o;
    o.stderrpath = log;
    o.startuptimeout = 20000;
    const auto started = std::chrono::steady_clock::now();
    const hx5host::status st = s.start(o);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(st.code, hx5host::errc::exited) << st.message;
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_TRUE(WIFEXITED(s.waitstatus())) << s.waitstatus();
    EXPECT_EQ(WEXITSTATUS(s.waitstatus()), 1);
    EXPECT_NE(readfile(log).find(c.line), std::string::npos) << readfile(log);
  }
  setenv("DISPLAY", saved.c_str(), 1);
  std::remove(log.c_str());
}

}  // namespace
