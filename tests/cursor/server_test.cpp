// The cursor requests end to end: the real server, driven through the host library under a private X server
// 1440 pixels wide with openbox, the user's input given through XTEST, and what the X server shows read back.
// The cursor request is written into the buffer here rather than through the library's blocking call, so that
// the test can act while the server waits for the user.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "wmsync.h"
#include "xprobe.h"

namespace {

namespace wire = hx5::wire;

using namespace testsupport;

struct environment : ::testing::Environment {
  void SetUp() override {
    startxserver(true, 1440, 900);
    ASSERT_NE(probe(), nullptr);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

Window focus() {
  Window f = 0;
  int revert = 0;
  XGetInputFocus(probe(), &f, &revert);
  return f;
}

// The pointer to (x, y) of the window's content counted from its lower left, y up.
void moveto(const geometry& g, int x, int y) {
  XTestFakeMotionEvent(probe(), DefaultScreen(probe()), g.x + x, g.y + g.h - y, CurrentTime);
  XSync(probe(), False);
}

void type(KeySym sym) {
  const KeyCode code = XKeysymToKeycode(probe(), sym);
  XTestFakeKeyEvent(probe(), code, True, CurrentTime);
  XTestFakeKeyEvent(probe(), code, False, CurrentTime);
  XSync(probe(), False);
}

// Whether the window shows a dark line through the pixel (x, y) of its content (y up), or a pixel next to it.
bool ink(Window w, const geometry& g, int x, int y) {
  XImage* image = XGetImage(probe(), w, x - 1, g.h - 2 - y, 3, 3, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool dark = false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const unsigned long p = XGetPixel(image, c, r);
      dark = dark || (((p >> 16) & 0xff) < 0xa0 && ((p >> 8) & 0xff) < 0xa0 && (p & 0xff) < 0xa0);
    }
  XDestroyImage(image);
  return dark;
}

// A server with slot 0 open as a window with a main view of 600 by 400 at (576, 432) on the display 1440
// wide, key, with the pointer resting at (300, 200) of its view.
struct CursorRequest : ::testing::Test {
  hx5host::session s;
  std::string log = ::testing::TempDir() + "hx5-cursor-server-" + std::to_string(getpid()) + ".log";
  Window w = 0;
  geometry g;

  // The transmit buffer's size in bytes.
  virtual std::size_t buffersize() const { return hx5host::options{}.size; }

  void SetUp() override {
    hx5host::options o;
    o.size = buffersize();
    o.stderrpath = log;
    const hx5host::status st = s.start(o);
    ASSERT_TRUE(st) << st.message;
    std::int32_t r = 7;
    ASSERT_TRUE(s.cr(0, {0.4f, 0.3f, 0.4f + 600.0f / 1440.0f, 0.3f + 400.0f / 1440.0f}, r));
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(waitfor([&] { return (w = titled(s.pid(), "KET 1 - active")) != 0 && focus() == w; }));
    // The content where it was asked for, 576 pixels from the left and 432 up from the bottom of the
    // 900-pixel screen, once the window manager has placed the window.
    ASSERT_TRUE(waitfor([&] {
      g = geometryof(probe(), w);
      return g.x == 576 && g.y == 900 - 432 - 400 && g.w == 600 && g.h == 400;
    })) << g.x
        << "," << g.y << " " << g.w << "x" << g.h;
    cursortest::syncwm(probe());
    moveto(g, 300, 200);
  }
  void TearDown() override {
    s.stop();
    if (!HasFailure()) std::remove(log.c_str());
  }

  // Writes a cursor request and sends it; the reply comes when the user has answered.
  void send(std::uint32_t code, std::int32_t opts, float ax, float ay) {
    unsigned char* b = s.buffer();
    b[wire::hdr::op] = static_cast<unsigned char>(code >> 24);
    b[wire::hdr::op + 1] = static_cast<unsigned char>((code >> 16) & 0xff);
    wire::store<std::int32_t>(b, wire::cur::opts, opts);
    wire::store<float>(b, wire::cur::ax, ax);
    wire::store<float>(b, wire::cur::ay, ay);
    ASSERT_TRUE(s.send());
  }

  // What the server wrote and where the keyboard focus is, for a failure's message.
  std::string state() const {
    return readfile(log) + "focus " + std::to_string(focus()) + ", the window " + std::to_string(w);
  }

  // Whether the crosshair through (300, 200) shows: the server is then inside the cursor operation.
  bool crosshairshown() const {
    return ink(w, g, 5, 200) && ink(w, g, 590, 200) && ink(w, g, 300, 5) && ink(w, g, 300, 390);
  }

  // Waits until the server is inside the cursor operation and the window manager has made its window key.
  bool waiting() const {
    if (!waitfor([&] { return crosshairshown(); })) return false;
    cursortest::syncwm(probe());
    return true;
  }
};

TEST_F(CursorRequest, CcAt300And200OfA600By400WindowOnA1440WideDisplay) {
  send(wire::op::cc, 0, 0.25f, 0.1f);
  std::uint8_t request[wire::cur::size];
  std::memcpy(request, s.buffer(), sizeof request);
  ASSERT_TRUE(waiting()) << readfile(log);
  type(XK_a);
  ASSERT_TRUE(s.awaitpost(5000)) << state();
  const unsigned char* b = s.buffer();
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), 0);
  EXPECT_FLOAT_EQ(wire::load<float>(b, wire::cur::xpos), 0.5f);
  EXPECT_FLOAT_EQ(wire::load<float>(b, wire::cur::ypos), 200.0f / 600.0f);
  EXPECT_EQ(b[wire::cur::key], 97);
  // Bytes 13 to 19 keep the request's anchor bytes.
  for (std::size_t i = wire::cur::key + 1; i < wire::cur::size; ++i) EXPECT_EQ(b[i], request[i]) << i;
  EXPECT_NE(readfile(log).find("hx5:...cursor op ended 0.500 0.333 'a'\n"), std::string::npos)
      << readfile(log);
  // The crosshair goes with the reply.
  EXPECT_TRUE(waitfor([&] { return !ink(w, g, 5, 200) && !ink(w, g, 300, 5); }));
}

TEST_F(CursorRequest, SigtermDuringTheOperationIsHandledAfterItsReply) {
  send(wire::op::ct, wire::curopt::rubberband, 0.25f, 0.1f);
  ASSERT_TRUE(waiting()) << readfile(log);
  // The rubber band from the anchor at view pixel (150, 60).
  EXPECT_TRUE(ink(w, g, 225, 130));
  ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
  // The server is still waiting for the user: no reply, and it has not ended.
  const hx5host::status early = s.awaitpost(500);
  EXPECT_EQ(early.code, hx5host::errc::timeout) << early.message;
  EXPECT_TRUE(crosshairshown());
  type(XK_o);
  type(XK_k);
  type(XK_Return);
  ASSERT_TRUE(s.awaitpost(5000)) << state();
  const unsigned char* b = s.buffer();
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), 0);
  EXPECT_FLOAT_EQ(wire::load<float>(b, wire::cur::xpos), 0.5f);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + wire::cur::text)), "ok");
  // Then the signal takes effect: the server ends with status 0.
  const hx5host::status end = s.awaitpost(5000);
  EXPECT_EQ(end.code, hx5host::errc::exited) << end.message;
  s.stop();
  EXPECT_TRUE(WIFEXITED(s.waitstatus()));
  EXPECT_EQ(WEXITSTATUS(s.waitstatus()), 0);
  const std::string lines = readfile(log);
  EXPECT_NE(lines.find("hx5:...cursor op ended 0.500 0.333 ' ok'\n"), std::string::npos) << lines;
}

TEST_F(CursorRequest, ARequestSentDuringTheOperationIsAnsweredAfterIt) {
  send(wire::op::cc, 0, 0, 0);
  ASSERT_TRUE(waiting()) << readfile(log);
  // A second message while the server waits for the user; it stays in the port.
  ASSERT_TRUE(s.send());
  const hx5host::status early = s.awaitpost(500);
  EXPECT_EQ(early.code, hx5host::errc::timeout) << early.message;
  EXPECT_EQ(readfile(log).find("hx5:Protocol botch"), std::string::npos);
  type(XK_Return);
  ASSERT_TRUE(s.awaitpost(5000)) << state();
  EXPECT_FLOAT_EQ(wire::load<float>(s.buffer(), wire::cur::xpos), 0.5f);
  EXPECT_EQ(s.buffer()[wire::cur::key], 13);
  // The second message is served after the first one's reply: it finds that reply in the buffer, whose result
  // word is no request code, and is answered as a protocol botch.
  ASSERT_TRUE(s.awaitpost(5000)) << state();
  EXPECT_EQ(wire::load<std::int32_t>(s.buffer(), wire::hdr::result), -1);
  const std::string lines = readfile(log);
  const std::size_t ended = lines.find("hx5:...cursor op ended 0.500 0.333 '\r'\n");
  ASSERT_NE(ended, std::string::npos) << lines;
  EXPECT_NE(lines.find("hx5:Protocol botch", ended), std::string::npos) << lines;
  // And the server serves requests as before.
  hx5host::displaymetrics d;
  ASSERT_TRUE(s.gd(d));
  EXPECT_FLOAT_EQ(d.width, 1440.0f);
}

// The smallest buffer that still holds cr: 24 bytes, so that the text area is the 12 bytes from byte 12.
struct SmallBuffer : CursorRequest {
  std::size_t buffersize() const override { return wire::cr::size; }
};

TEST_F(SmallBuffer, ATextLongerThanTheBufferEndsAtItsEnd) {
  ASSERT_EQ(s.size(), 24u);
  send(wire::op::ct, 0, 0, 0);
  ASSERT_TRUE(waiting()) << readfile(log);
  for (KeySym k : {XK_a, XK_b, XK_c, XK_d, XK_e, XK_f, XK_g, XK_h, XK_i, XK_j, XK_k, XK_l, XK_m, XK_n})
    type(k);
  ASSERT_TRUE(s.awaitpost(5000)) << state();
  const unsigned char* b = s.buffer();
  // Eleven letters and the zero byte in the buffer's last byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + wire::cur::text), 11), "abcdefghijk");
  EXPECT_EQ(b[s.size() - 1], 0);
  EXPECT_NE(readfile(log).find("hx5:...cursor op ended 0.500 0.333 ' abcdefghijk'\n"), std::string::npos)
      << readfile(log);
  // The keys after the end go to the application; the server goes on serving requests.
  hx5host::displaymetrics d;
  ASSERT_TRUE(s.gd(d));
  EXPECT_FLOAT_EQ(d.width, 1440.0f);
}

}  // namespace
