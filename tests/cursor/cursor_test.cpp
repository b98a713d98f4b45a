// The cursor operation in this process, under a private X server 1440 pixels wide with the openbox window
// manager. Input comes through XTEST: either queued before the operation starts (the X server has delivered
// it to the server's connection once XSync returns), or given during it by a thread with a connection of its
// own, which also reads back what the X server shows while the operation waits.

// gtest and the server's headers come before Xlib's, whose macros (None, Bool) would break them.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cursor.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "wmsync.h"
#include "xprobe.h"

namespace {

using namespace testsupport;

Display* probe = nullptr;  // the test's own connection, for input and for reading back what the server shows

struct environment : ::testing::Environment {
  void SetUp() override { launchinprocess(probe, true, 1440, 900); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

void settle(int ms = 200) {
  pump([] { return false; }, ms);
}

// The pointer moved to (x, y) of a window's content counted as its view counts: from the lower left, y up.
void moveto(Display* d, const geometry& g, int x, int y) {
  XTestFakeMotionEvent(d, DefaultScreen(d), g.x + x, g.y + g.h - y, CurrentTime);
  XSync(d, False);
}

void key(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
  XSync(d, False);
}

// A press and release; with shift, inside a press and release of the left Shift key.
void type(Display* d, KeySym sym, bool shift = false) {
  if (shift) key(d, XK_Shift_L, true);
  key(d, sym, true);
  key(d, sym, false);
  if (shift) key(d, XK_Shift_L, false);
}

// Whether a pixel of the screenshot within one of (x, y) is dark grey to black: a line of the crosshair, one
// pixel wide and smoothed over two rows or columns, passes there.
bool ink(const screenshot& s, int x, int y) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const unsigned long p = s.at(x + dx, y + dy);
      if (((p >> 16) & 0xff) < 0xa0 && ((p >> 8) & 0xff) < 0xa0 && (p & 0xff) < 0xa0) return true;
    }
  return false;
}

// The crosshair through (x, y) of a 600 by 400 view, with the rubber band from (150, 60) when band is set,
// as the window shows it: ink along both lines and the band, white off them.
bool showscrosshair(const screenshot& s, int x, int y, bool band) {
  const bool lines = ink(s, 5, y) && ink(s, 595, y) && ink(s, x, 5) && ink(s, x, 395) &&
                     ink(s, (x + 5) / 2, y) && ink(s, x, (y + 5) / 2);
  const bool bandshown = ink(s, (150 + x) / 2, (60 + y) / 2);
  return lines && bandshown == band;
}

// Nothing of a crosshair anywhere along the lines through (x, y) nor on the band from (150, 60).
bool blank(const screenshot& s, int x, int y) {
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

constexpr unsigned char untouched = 0xee;  // what the area holds before the operation
constexpr std::size_t guard = 8;           // bytes after the area that must keep it

// Runs the operation with the input already queued, or given by during() on a thread of its own while the
// operation waits.
reply run(bool text, int opts, float ax, float ay, std::size_t capacity = 12,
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

std::string closingline(const std::string& log) {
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

TEST_F(CursorOperation, OneKeyAt300And200OfA600By400ViewOnA1440WideDisplay) {
  pointat(300, 200);
  type(probe, XK_a);
  const reply r = run(false, 0, 0.25f, 0.1f);
  EXPECT_FLOAT_EQ(r.xpos, 0.5f);
  EXPECT_FLOAT_EQ(r.ypos, 200.0f / 600.0f);
  EXPECT_EQ(r.bytes[0], 97);
  // No terminator: every byte after the key keeps what was there.
  for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(r.bytes[i], untouched) << i;
  EXPECT_EQ(closingline(r.log), "hx5:...cursor op ended 0.500 0.333 'a'\n");
  EXPECT_FLOAT_EQ(cx, 300.0f / 1440.0f);
  EXPECT_FLOAT_EQ(cy, 200.0f / 1440.0f);
  EXPECT_NEAR(ox, 0.1041667f, 1e-7);
  EXPECT_FLOAT_EQ(oy, 0.1f * 600.0f / 1440.0f);
  // The overlay keeps the low seven bits of what was asked; the crosshair bit is cleared.
  EXPECT_EQ(cv[0]->opts(), 0);
  // The window stays key with the main view as its first responder.
  EXPECT_TRUE(gv[0]->window()->isKeyWindow());
  EXPECT_EQ(gv[0]->window()->firstResponder(), gv[0]);
}

TEST_F(CursorOperation, CrosshairAndRubberBandFollowThePointerThenAreGone) {
  // A plot under the crosshair: the overlay must not disturb it.
  cairo_set_source_rgba(gc[0]->context(), 0, 0, 1, 1);
  cairo_rectangle(gc[0]->context(), 400, 300, 100, 50);
  cairo_fill(gc[0]->context());
  pointat(50, 50);
  const unsigned long win = slotxid(0);
  const geometry at = g;
  bool first = false;
  bool second = false;
  bool firstgone = false;
  bool plotkept = false;
  const reply r = run(true, cursoropt::rubberband | 0x100, 0.25f, 0.1f, 12, [&] {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto waitfor = [&](const std::function<bool(const screenshot&)>& shown) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < until) {
        const screenshot s(d, win);
        if (shown(s)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    moveto(d, at, 300, 200);
    first = waitfor([](const screenshot& s) { return showscrosshair(s, 300, 200, true); });
    moveto(d, at, 100, 300);
    second = waitfor([](const screenshot& s) { return showscrosshair(s, 100, 300, true); });
    {
      const screenshot s(d, win);
      firstgone = !ink(s, 300, 100) && !ink(s, 500, 200);
      // The plot shows through beside the lines.
      plotkept = s.at(450, 330) == 0x0000ffu && s.at(460, 310) == 0x0000ffu;
    }
    cursortest::syncwm(d);
    type(d, XK_a);
    type(d, XK_b);
    type(d, XK_Return);
    XCloseDisplay(d);
  });
  EXPECT_TRUE(first) << "no crosshair and band through (300, 200) while the operation waited";
  EXPECT_TRUE(second) << "the crosshair did not follow the pointer to (100, 300)";
  EXPECT_TRUE(firstgone);
  EXPECT_TRUE(plotkept);
  EXPECT_FLOAT_EQ(r.xpos, 100.0f / 600.0f);
  EXPECT_FLOAT_EQ(r.ypos, 0.5f);
  EXPECT_EQ(r.bytes[0], 97);
  EXPECT_EQ(r.bytes[1], 98);
  EXPECT_EQ(r.bytes[2], 0);
  EXPECT_EQ(r.bytes[3], untouched);
  // Right-aligned in a field as wide as the stored bytes, the zero byte included.
  EXPECT_EQ(closingline(r.log), "hx5:...cursor op ended 0.167 0.500 ' ab'\n");
  EXPECT_NEAR(ox, 0.1041667f, 1e-7);
  EXPECT_FLOAT_EQ(ox * width, 150.0f);
  EXPECT_FLOAT_EQ(oy * width, 60.0f);
  EXPECT_EQ(cv[0]->opts(), cursoropt::rubberband);

  // The next display pass takes the crosshair away; the band bit alone draws nothing.
  settle(100);
  const screenshot after(probe, win);
  EXPECT_TRUE(blank(after, 100, 300));
  EXPECT_EQ(after.at(100, 10), 0xffffffu);
  EXPECT_EQ(after.at(10, 300), 0xffffffu);
  EXPECT_EQ(after.at(450, 330), 0x0000ffu);
}

// Asks the window manager to close a window, as its close button does.
void wmclose(Display* d, unsigned long w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(d, False);
}

TEST_F(CursorOperation, RedisplayGoesOnAndACloseRequestWaitsUntilTheEnd) {
  pointat(300, 200);
  const unsigned long win = slotxid(0);
  const geometry at = g;
  bool before = false;
  bool covered = false;
  bool repaired = false;
  const reply r = run(false, 0, 0, 0, 12, [&] {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto waitfor = [&](const std::function<bool()>& shown) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!shown() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return shown();
    };
    before = waitfor([&] { return showscrosshair(screenshot(d, win), 300, 200, false); });
    // A window laid over ours and taken away again: the exposure is repaired while the operation waits.
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d, DefaultScreen(d));
    const Window cover = XCreateWindow(d, DefaultRootWindow(d), at.x, at.y, static_cast<unsigned>(at.w),
                                       static_cast<unsigned>(at.h), 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, cover);
    XSync(d, False);
    covered = waitfor([&] { return screenshot(d, win).at(450, 330) == 0x000000u; });
    XDestroyWindow(d, cover);
    XSync(d, False);
    repaired = waitfor([&] {
      const screenshot s(d, win);
      return s.at(450, 330) == 0xffffffu && showscrosshair(s, 300, 200, false);
    });
    // The close button: the window manager's request waits for the end of the operation.
    cursortest::syncwm(d);
    wmclose(d, win);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    type(d, XK_c);
    XCloseDisplay(d);
  });
  EXPECT_TRUE(before);
  EXPECT_TRUE(covered);
  EXPECT_TRUE(repaired) << "the exposed window was not repainted during the operation";
  EXPECT_EQ(r.bytes[0], 'c');
  EXPECT_FLOAT_EQ(r.xpos, 0.5f);
  ASSERT_NE(gv[0], nullptr) << "the window closed during the operation";
  testing::internal::CaptureStderr();
  const bool closed = pump([] { return gv[0] == nullptr; });
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_NE(lines.find("hx5:KETView: will close.\n"), std::string::npos) << lines;
}

TEST_F(CursorOperation, ReturnAndEscapeInBothModes) {
  struct {
    bool text;
    std::vector<KeySym> keys;
    std::vector<unsigned char> stored;
    const char* shown;  // between the quotes of the closing line
  } const cases[] = {
      {false, {XK_Return}, {13}, "\r"},
      {false, {XK_Escape}, {27}, "\x1b"},
      {true, {XK_Return}, {0}, " "},
      {true, {XK_Escape}, {0}, " "},
      {true, {XK_x, XK_Escape}, {'x', 0}, " x"},
      {true, {XK_BackSpace, XK_Delete, XK_Return}, {8, 127, 0}, " \b\x7f"},
  };
  pointat(300, 200);
  for (const auto& c : cases) {
    for (KeySym k : c.keys) type(probe, k);
    const reply r = run(c.text, 0, 0, 0);
    const std::string what = std::string(c.text ? "text " : "key ") + XKeysymToString(c.keys.front());
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      EXPECT_EQ(r.bytes[i], c.stored[i]) << what << " byte " << i;
    EXPECT_EQ(r.bytes[c.stored.size()], untouched) << what;
    EXPECT_EQ(closingline(r.log), std::string("hx5:...cursor op ended 0.500 0.333 '") + c.shown + "'\n")
        << what;
    EXPECT_FLOAT_EQ(r.xpos, 0.5f) << what;
  }
}

TEST_F(CursorOperation, ModifierKeysOnTheirOwnDoNotEndTheText) {
  pointat(300, 200);
  // Shift for a capital, Control and Alt pressed and let go, Caps Lock twice: only the letters and Return
  // count.
  type(probe, XK_h, true);
  type(probe, XK_Control_L);
  type(probe, XK_Alt_L);
  type(probe, XK_Caps_Lock);
  type(probe, XK_Caps_Lock);
  type(probe, XK_i);
  type(probe, XK_Return);
  const reply r = run(true, 0, 0, 0);
  EXPECT_EQ(r.bytes[0], 'H');
  EXPECT_EQ(r.bytes[1], 'i');
  EXPECT_EQ(r.bytes[2], 0);
  EXPECT_EQ(closingline(r.log), "hx5:...cursor op ended 0.500 0.333 ' Hi'\n");

  // In single-key mode Shift is no key either: the capital is the key.
  type(probe, XK_q, true);
  const reply k = run(false, 0, 0, 0);
  EXPECT_EQ(k.bytes[0], 'Q');
}

// Keycodes that the keyboard leaves without symbols, given one each for a test, all at once before any is
// pressed, and emptied again after it.
struct sparekeys {
  std::vector<int> codes;
  explicit sparekeys(std::vector<KeySym> syms) {
    int lo = 0;
    int hi = 0;
    XDisplayKeycodes(probe, &lo, &hi);
    for (int c = hi; c >= lo && codes.size() < syms.size(); --c) {
      int per = 0;
      KeySym* mapped = XGetKeyboardMapping(probe, static_cast<KeyCode>(c), 1, &per);
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && mapped[i] == NoSymbol;
      XFree(mapped);
      if (empty) codes.push_back(c);
    }
    if (codes.size() < syms.size()) return;
    for (std::size_t i = 0; i < syms.size(); ++i) XChangeKeyboardMapping(probe, codes[i], 1, &syms[i], 1);
    XSync(probe, False);
    settle(200);  // the mapping change reaches the server's connection
  }
  ~sparekeys() {
    KeySym none = NoSymbol;
    for (int c : codes) XChangeKeyboardMapping(probe, c, 1, &none, 1);
    XSync(probe, False);
  }
  sparekeys(const sparekeys&) = delete;
  sparekeys& operator=(const sparekeys&) = delete;
  void press(std::size_t i) const {
    XTestFakeKeyEvent(probe, static_cast<unsigned>(codes[i]), True, CurrentTime);
    XTestFakeKeyEvent(probe, static_cast<unsigned>(codes[i]), False, CurrentTime);
    XSync(probe, False);
  }
};

TEST_F(CursorOperation, KeysBeyondAsciiGiveTheirFirstByteAndADeadKeyZero) {
  struct {
    KeySym sym;
    unsigned char key;
  } const cases[] = {
      // First: a character beyond Latin-1 comes only through the input method, which the process opens when
      // its first cursor operation starts; this first key must already get it.
      {XK_EuroSign, 0xe2},  // U+20AC, E2 82 AC
      {XK_eacute, 0xc3},    // U+00E9, C3 A9 in UTF-8
      {XK_dead_acute, 0},   // no characters; last, since the input method may join it to the next key
  };
  std::vector<KeySym> syms;
  for (const auto& c : cases) syms.push_back(c.sym);
  const sparekeys spare(syms);
  ASSERT_EQ(spare.codes.size(), syms.size());
  pointat(300, 200);
  for (std::size_t i = 0; i < syms.size(); ++i) {
    spare.press(i);
    const reply k = run(false, 0, 0, 0);
    EXPECT_EQ(k.bytes[0], cases[i].key) << XKeysymToString(cases[i].sym);
    EXPECT_EQ(k.bytes[1], untouched) << XKeysymToString(cases[i].sym);
  }

  // In a text the dead key ends the line.
  type(probe, XK_a);
  spare.press(2);
  type(probe, XK_b);  // after the line has ended: queued for the application, not part of the text
  const reply t = run(true, 0, 0, 0);
  EXPECT_EQ(t.bytes[0], 'a');
  EXPECT_EQ(t.bytes[1], 0);
  EXPECT_EQ(t.bytes[2], untouched);
}

TEST_F(CursorOperation, APointerThatNeverEntersGivesTheStartingPosition) {
  // Left of the window and above it: the position is taken as it is, outside 0..1.
  pointat(-60, 450);
  type(probe, XK_k);
  const reply r = run(false, 0, 0, 0);
  EXPECT_FLOAT_EQ(r.xpos, -60.0f / 600.0f);
  EXPECT_FLOAT_EQ(r.ypos, 450.0f / 600.0f);
  EXPECT_EQ(closingline(r.log), "hx5:...cursor op ended -0.100 0.750 'k'\n");
}

TEST_F(CursorOperation, APointerThatLeavesLeavesTheLastPositionInside) {
  // A view 360 high, a height that display-width units hold exactly, so that its top edge is a pixel row.
  testing::internal::CaptureStderr();
  destroy(0);
  const bool made = create(0, 0.4f, 0.25f, 0.4f + 600.0f / 1440.0f, 0.5f) == 0;
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made);
  ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(0) && gv[0]->window()->isKeyWindow(); }));
  ASSERT_TRUE(placed(360, 360));
  ASSERT_EQ(gv[0]->bounds().h, 360);
  struct {
    const char* what;
    int x, y;  // where the pointer goes after (300, 200)
    float xpos, ypos;
  } const cases[] = {
      {"past the right edge", 650, 100, 0.5f, 200.0f / 600.0f},
      {"below the window", 200, -30, 0.5f, 200.0f / 600.0f},
      {"the top edge", 120, 360, 0.5f, 200.0f / 600.0f},
      {"the bottom row", 120, 1, 0.2f, 1.0f / 600.0f},
      {"the left column", 0, 77, 0.0f, 77.0f / 600.0f},
  };
  for (const auto& c : cases) {
    pointat(-60, 450);
    moveto(probe, g, 300, 200);
    moveto(probe, g, c.x, c.y);
    type(probe, XK_z);
    const reply r = run(false, 0, 0, 0);
    EXPECT_FLOAT_EQ(r.xpos, c.xpos) << c.what;
    EXPECT_FLOAT_EQ(r.ypos, c.ypos) << c.what;
  }
}

TEST_F(CursorOperation, MovesOverAnotherSlotsWindowDoNotMoveTheCrosshair) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(1, 0.05f, 0.05f, 0.3f, 0.2f), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pump([] { return slotxid(1) != 0 && inputfocus(probe) == slotxid(1); }));
  // Slot 0 stays current; its window becomes key again when the operation starts.
  cur = 0;
  const geometry other = geometryof(probe, slotxid(1));
  pointat(300, 200);
  // During the operation, once its crosshair shows, so that it has started with the pointer in the view.
  const unsigned long win = slotxid(0);
  const reply r = run(false, 0, 0, 0, 12, [&] {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!showscrosshair(screenshot(d, win), 300, 200, false) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    moveto(d, other, 10, 20);
    moveto(d, other, 30, 40);
    cursortest::syncwm(d);
    type(d, XK_m);
    XCloseDisplay(d);
  });
  EXPECT_FLOAT_EQ(r.xpos, 0.5f);
  EXPECT_FLOAT_EQ(r.ypos, 200.0f / 600.0f);
  EXPECT_FLOAT_EQ(cx * width, 300.0f);
  EXPECT_FLOAT_EQ(cy * width, 200.0f);
  EXPECT_EQ(r.bytes[0], 'm');
}

// A key press and release sent straight to a window, whichever window has the focus.
void sendkey(Display* d, unsigned long w, KeySym sym) {
  for (int type : {KeyPress, KeyRelease}) {
    XEvent ev{};
    ev.xkey.type = type;
    ev.xkey.display = d;
    ev.xkey.window = w;
    ev.xkey.root = DefaultRootWindow(d);
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = XKeysymToKeycode(d, sym);
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &ev);
  }
  XSync(d, False);
}

TEST_F(CursorOperation, AWindowDestroyedDuringTheOperationLeavesADefinedReply) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(1, 0.05f, 0.05f, 0.3f, 0.2f), 0);
  testing::internal::GetCapturedStderr();
  const unsigned long second = slotxid(1);
  const geometry other = geometryof(probe, second);
  for (bool text : {false, true}) {
    testing::internal::CaptureStderr();
    destroy(0);
    const bool made = create(0, 0.4f, 0.3f, 0.4f + 600.0f / 1440.0f, 0.3f + 400.0f / 1440.0f) == 0;
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made);
    cur = 0;
    ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(0); }));
    ASSERT_TRUE(placed(432, 400));
    pointat(300, 200);
    const unsigned long target = slotxid(0);
    const reply r = run(text, 0, 0, 0, 12, [&] {
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!showscrosshair(screenshot(d, target), 300, 200, false) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (text) {
        cursortest::syncwm(d);
        type(d, XK_t);
        // Taken by the waiting operation before the window goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      // Someone else destroys the window; then the pointer moves over the other slot's window, and keys are
      // typed there.
      XDestroyWindow(d, target);
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      moveto(d, other, 10, 20);
      moveto(d, other, 30, 40);
      sendkey(d, second, XK_q);
      sendkey(d, second, XK_Return);
      XCloseDisplay(d);
    });
    settle(100);
    // The reply keeps the last position inside the view.
    EXPECT_FLOAT_EQ(r.xpos, 0.5f) << text;
    EXPECT_FLOAT_EQ(r.ypos, 200.0f / 600.0f) << text;
    EXPECT_EQ(gv[1]->window()->xid(), second);
    // A window system that closes the slot of a destroyed window ends the operation at the next event, as
    // a key without characters; one that keeps the slot open goes on taking keys from the other window.
    const std::vector<unsigned char> expected =
        gv[0] == nullptr ? (text ? std::vector<unsigned char>{'t', 0} : std::vector<unsigned char>{0})
                         : (text ? std::vector<unsigned char>{'t', 'q', 0} : std::vector<unsigned char>{'q'});
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.bytes[i], expected[i]) << text << " " << i;
    EXPECT_EQ(r.bytes[expected.size()], untouched) << text;
  }
}

TEST_F(CursorOperation, AWindowDestroyedWithNothingAfterItEndsTheOperation) {
  for (bool text : {false, true}) {
    if (gv[0] == nullptr) {
      testing::internal::CaptureStderr();
      const bool made = create(0, 0.4f, 0.3f, 0.4f + 600.0f / 1440.0f, 0.3f + 400.0f / 1440.0f) == 0;
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(made);
      cur = 0;
      ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(0); }));
      ASSERT_TRUE(placed(432, 400));
    }
    // The pointer rests outside the window, so its going brings no crossing event either: nothing follows the
    // destruction, and the wait must end by itself.
    pointat(700, 200);
    const unsigned long target = slotxid(0);
    const reply r = run(text, 0, 0, 0, 12, [&] {
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      // The crosshair's vertical line stands outside the view; its horizontal one shows the operation
      // waiting.
      const auto waiting = [&] {
        const screenshot shot(d, target);
        return ink(shot, 5, 200) && ink(shot, 595, 200);
      };
      while (!waiting() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      XDestroyWindow(d, target);
      XSync(d, False);
      XCloseDisplay(d);
    });
    EXPECT_EQ(gv[0], nullptr) << text;
    EXPECT_FLOAT_EQ(r.xpos, 700.0f / 600.0f) << text;
    EXPECT_FLOAT_EQ(r.ypos, 200.0f / 600.0f) << text;
    EXPECT_EQ(r.bytes[0], 0) << text;
    EXPECT_EQ(r.bytes[1], untouched) << text;
  }
}

TEST_F(CursorOperation, ATextLongerThanItsAreaEndsInsideIt) {
  struct {
    std::size_t capacity;
    std::vector<unsigned char> stored;
  } const cases[] = {
      {4, {'a', 'b', 'c', 0}},  // the fourth key ends the line
      {2, {'a', 0}},
      {1, {0}},
      {0, {}},
  };
  for (const auto& c : cases) {
    pointat(300, 200);
    for (KeySym k : {XK_a, XK_b, XK_c, XK_d, XK_e, XK_Return}) type(probe, k);
    const reply r = run(true, 0, 0, 0, c.capacity);
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      EXPECT_EQ(r.bytes[i], c.stored[i]) << c.capacity << ":" << i;
    settle(100);  // the keys after the end of the line go to the application
  }
}

// An area that ends where readable memory ends: a read or write past it faults.
struct fencedarea {
  long page = sysconf(_SC_PAGESIZE);
  unsigned char* base = nullptr;
  fencedarea() {
    void* p = mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<unsigned char*>(p);
    mprotect(base + page, static_cast<std::size_t>(page), PROT_NONE);
    std::memset(base, 'x', static_cast<std::size_t>(page));
  }
  ~fencedarea() {
    if (base != nullptr) munmap(base, static_cast<std::size_t>(2 * page));
  }
  fencedarea(const fencedarea&) = delete;
  fencedarea& operator=(const fencedarea&) = delete;
  unsigned char* last(std::size_t n) const { return base + page - static_cast<long>(n); }
};

TEST_F(CursorOperation, TheClosingLineNeverReadsPastTheEnd) {
  const fencedarea fence;
  ASSERT_NE(fence.base, nullptr);
  pointat(300, 200);
  float x = 0;
  float y = 0;
  // A single key in the last byte: no terminator follows, and the line shows the key alone.
  type(probe, XK_w);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cursor(false, 0, 0, 0, &x, &y, fence.last(1), 1), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(*fence.last(1), 'w');
  EXPECT_EQ(closingline(log), "hx5:...cursor op ended 0.500 0.333 'w'\n");
  // The text's last three bytes: two letters and the zero byte end there.
  for (KeySym k : {XK_u, XK_v, XK_w, XK_Return}) type(probe, k);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cursor(true, 0, 0, 0, &x, &y, fence.last(3), 3), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fence.last(3))), "uv");
  EXPECT_EQ(closingline(log), "hx5:...cursor op ended 0.500 0.333 ' uv'\n");
  settle(100);
}

TEST_F(CursorOperation, WithTheCurrentSlotClosedTheReplyComesAtOnce) {
  cur = 3;  // slot 0 stays open, and key; slot 3 has no window
  for (bool text : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    const reply r = run(text, cursoropt::rubberband, 0.5f, 0.5f, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(r.xpos, 0.0f);
    EXPECT_EQ(r.ypos, 0.0f);
    EXPECT_EQ(r.bytes[0], 0);
    EXPECT_EQ(r.bytes[1], untouched);
    EXPECT_NE(r.log.find("hx5:cursor: slot 3 has no window"), std::string::npos) << r.log;
    EXPECT_EQ(closingline(r.log),
              text ? "hx5:...cursor op ended 0.000 0.000 ' '\n" : "hx5:...cursor op ended 0.000 0.000 ''\n");
  }
  EXPECT_EQ(cv[0]->opts(), 0);  // no other slot's overlay was touched
}

TEST_F(CursorOperation, AViewOfNoWidthReportsPositionZero) {
  // A window whose right edge is its left edge: the view has no width to measure plot units with.
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(2, 0.1f, 0.1f, 0.1f, 0.2f), 0);
  testing::internal::GetCapturedStderr();
  cur = 2;
  ASSERT_EQ(gv[2]->bounds().w, 0);
  settle(100);
  type(probe, XK_n);
  const reply r = run(false, 0, 0.5f, 0.5f);
  EXPECT_EQ(r.xpos, 0.0f);
  EXPECT_EQ(r.ypos, 0.0f);
  EXPECT_EQ(r.bytes[0], 'n');
  EXPECT_EQ(closingline(r.log), "hx5:...cursor op ended 0.000 0.000 'n'\n");
}

TEST_F(CursorOperation, BitOneRingsTheBellOnce) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(probe, &opcode, &event, &error, &major, &minor));
  ASSERT_TRUE(XkbSelectEvents(probe, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask));
  XSync(probe, False);
  auto bells = [&] {
    XSync(probe, False);
    int n = 0;
    while (XPending(probe) > 0) {
      XEvent ev;
      XNextEvent(probe, &ev);
      if (ev.type == event && reinterpret_cast<XkbEvent*>(&ev)->any.xkb_type == XkbBellNotify) ++n;
    }
    return n;
  };
  bells();
  pointat(300, 200);
  for (const auto& [opts, rings] : {std::pair{cursoropt::bell, 1}, std::pair{cursoropt::rubberband, 0}}) {
    type(probe, XK_a);
    run(false, opts, 0, 0);
    platform::syncdisplay();
    EXPECT_EQ(bells(), rings) << opts;
    EXPECT_EQ(cv[0]->opts(), opts);
  }
  XkbSelectEvents(probe, XkbUseCoreKbd, XkbBellNotifyMask, 0);
}

}  // namespace
