// What the tests of the cursor operation in this process share. They run under a private X server 1440
// pixels wide with the openbox window manager. Input comes through XTEST: either queued before the operation
// starts (the X server has delivered it to the server's connection once XSync returns), or given during it
// by a thread with a connection of its own, which also reads back what the X server shows while the
// operation waits.
#pragma once

// gtest and the server's headers come before Xlib's, whose macros (None, Bool) would break them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cursor.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "wmsync.h"
#include "xprobe.h"

namespace cursortest {

using namespace testsupport;

inline Display* probe = nullptr;  // the test's own connection, for input and for reading back the windows

inline void settle(int ms = 200) {
  pump([] { return false; }, ms);
}

// The pointer moved to (x, y) of a window's content counted as its view counts: from the lower left, y up.
inline void moveto(Display* d, const geometry& g, int x, int y) {
  XTestFakeMotionEvent(d, DefaultScreen(d), g.x + x, g.y + g.h - y, CurrentTime);
  XSync(d, False);
}

inline void key(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
  XSync(d, False);
}

// A press and release; with shift, inside a press and release of the left Shift key.
inline void type(Display* d, KeySym sym, bool shift = false) {
  if (shift) key(d, XK_Shift_L, true);
  key(d, sym, true);
  key(d, sym, false);
  if (shift) key(d, XK_Shift_L, false);
}

// Whether a pixel of the screenshot within one of (x, y) is dark grey to black: a line of the crosshair, one
// pixel wide and smoothed over two rows or columns, passes there.
inline bool ink(const screenshot& s, int x, int y) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const unsigned long p = s.at(x + dx, y + dy);
      if (((p >> 16) & 0xff) < 0xa0 && ((p >> 8) & 0xff) < 0xa0 && (p & 0xff) < 0xa0) return true;
    }
  return false;
}

// The crosshair through (x, y) of a 600 by 400 view, with the rubber band from (150, 60) when band is set,
// as the window shows it: ink along both lines and the band, white off them.
inline bool showscrosshair(const screenshot& s, int x, int y, bool band) {
  const bool lines = ink(s, 5, y) && ink(s, 595, y) && ink(s, x, 5) && ink(s, x, 395) &&
                     ink(s, (x + 5) / 2, y) && ink(s, x, (y + 5) / 2);
  const bool bandshown = ink(s, (150 + x) / 2, (60 + y) / 2);
  return lines && bandshown == band;
}

// Nothing of a crosshair anywhere along the lines through (x, y) nor on the band from (150, 60).
inline bool blank(const screenshot& s, int x, int y) {
  return !ink(s, 5, y) && !ink(s, 595, y) && !ink(s, x, 5) && !ink(s, x, 395) &&
         !ink(s, (150 + x) / 2, (60 + y) / 2);
}

// The reply of one operation, with the bytes around it, and what it wrote to standard error.
struct reply {
  float xpos = -99;
  float ypos = -99;
  std::vector<unsigned char> bytes;  // the key or text area, as long as the capacity, then a guard
  std::string log;
};

inline constexpr unsigned char untouched = 0xee;  // what the area holds before the operation
inline constexpr std::size_t guard = 8;           // bytes after the area that must keep it

// Runs the operation with the input already queued, or given by during() on a thread of its own while the
// operation waits.
inline reply run(bool text, int opts, float ax, float ay, std::size_t capacity = 12,
                 const std::function<void()>& during = {}) {
  reply r;
  r.bytes.assign(capacity + guard, untouched);
  testing::internal::CaptureStderr();
  std::thread t;
  if (during) t = std::thread(during);
  EXPECT_EQ(cursor(text, opts, ax, ay, &r.xpos, &r.ypos, r.bytes.data(), capacity), 0);
  if (t.joinable()) t.join();
  r.log = testing::internal::GetCapturedStderr();
  for (std::size_t i = capacity; i < r.bytes.size(); ++i)
    EXPECT_EQ(r.bytes[i], untouched) << "past the end, " << i;
  return r;
}

inline std::string closingline(const std::string& log) {
  const std::size_t at = log.find("hx5:...cursor op ended ");
  return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) + 1 - at);
}

// Slot 0 is a window with a main view of 600 by 400 at (576, 432) on the display 1440 wide, current and key.
struct CursorOperation : ::testing::Test {
  geometry g;
  void SetUp() override {
    closeall();
    testing::internal::CaptureStderr();
    const bool made = create(0, 0.4f, 0.3f, 0.4f + 600.0f / 1440.0f, 0.3f + 400.0f / 1440.0f) == 0;
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made);
    cur = 0;
    ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(0) && gv[0]->window()->isKeyWindow(); }));
    ASSERT_TRUE(placed(432, 400));
    ASSERT_EQ(width, 1440.0f);
    ASSERT_EQ(gv[0]->bounds().w, 600);
  }
  void TearDown() override { closeall(); }
  static void closeall() {
    testing::internal::CaptureStderr();
    for (int s = 0; s < nslots; ++s) destroy(s);
    settle(100);
    testing::internal::GetCapturedStderr();
    cur = 0;
  }
  // Waits until the window manager has placed slot 0's content where it was asked for, 576 pixels from the
  // left, bottom pixels up from the bottom of the 900-pixel screen and 600 by h, then takes its geometry.
  bool placed(int bottom, int h) {
    const bool there = pump([&] {
      g = geometryof(probe, slotxid(0));
      return g.x == 576 && g.y == 900 - bottom - h && g.w == 600 && g.h == h;
    });
    cursortest::syncwm(probe);
    settle(100);
    return there;
  }
  // The pointer to (x, y) of slot 0's view, and the events of getting there handled, as before a request.
  void pointat(int x, int y) {
    moveto(probe, g, x, y);
    settle(100);
  }
};

}  // namespace cursortest
