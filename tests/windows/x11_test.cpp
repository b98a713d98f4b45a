// Plot windows under a private X server with the openbox window manager, read back through a second
// connection: geometry, titles, the key window, closing, and the pixels the X server shows.

// gtest and the server's headers come before Xlib's, whose macros (None, Bool) would break them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cursor.h"
#include "host.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "xprobe.h"

namespace {

using namespace testsupport;

Display* probe = nullptr;  // the test's own connection, for reading back what the server shows

struct environment : ::testing::Environment {
  void SetUp() override { launchinprocess(probe, true); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// Turns the loop for a while, so that what the window manager does in answer has happened.
void settle(int ms = 300) {
  pump([] { return false; }, ms);
}

std::string property(Window w, const char* name, Atom type) {
  Atom a = XInternAtom(probe, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(probe, w, a, 0, 1024, False, type, &actual, &format, &n, &left, &data) == Success &&
      data != nullptr)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data != nullptr) XFree(data);
  return out;
}

std::string title(int slot) {
  return property(slotxid(slot), "_NET_WM_NAME", XInternAtom(probe, "UTF8_STRING", False));
}

std::vector<unsigned long> clients() {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  XSync(probe, False);
  if (XGetWindowProperty(probe, DefaultRootWindow(probe), XInternAtom(probe, "_NET_CLIENT_LIST", False), 0,
                         64, False, XA_WINDOW, &actual, &format, &n, &left, &data) == Success &&
      data != nullptr)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
  if (data != nullptr) XFree(data);
  return out;
}

bool managed(unsigned long w) {
  for (unsigned long c : clients())
    if (c == w) return true;
  return false;
}

// Sends a request to the window manager as a pager would.
void wmrequest(unsigned long w, const char* what) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(probe, what, False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;
  XSendEvent(probe, DefaultRootWindow(probe), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(probe);
}

struct WindowsX11 : ::testing::Test {
  void SetUp() override { closeall(); }
  void TearDown() override { closeall(); }
  static void closeall() {
    for (int s = 0; s < nslots; ++s) destroy(s);
    cur = 0;
    settle(100);
  }
};

TEST_F(WindowsX11, DisplayMetricsAreTheScreensSize) {
  EXPECT_FLOAT_EQ(width, 2560.0f);
  EXPECT_FLOAT_EQ(height, 1440.0f);
  float out[2] = {0, 0};
  EXPECT_EQ(getratio(out), 0);
  EXPECT_FLOAT_EQ(out[0], 2560.0f);
  EXPECT_FLOAT_EQ(out[1], 0.5625f);
}

TEST_F(WindowsX11, CreatesA1280By768WindowAt256And256OnA2560WideDisplay) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.6f, 0.4f), 0);
  cur = 0;
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("hx5:create: 256.000 256.000 1280.000 768.000 menu "), std::string::npos) << lines;
  EXPECT_NE(lines.find("hx5:windows: main 0x"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" scale 1280.000.\n"), std::string::npos) << lines;
  // The title bar that openbox reports is the menu height.
  EXPECT_EQ(lines.find(" menu 0.000\n"), std::string::npos) << lines;

  // The focus reaches the server's connection as FocusIn a moment after the X server has moved it.
  ASSERT_TRUE(pump([] {
    return managed(slotxid(0)) && inputfocus(probe) == slotxid(0) && gv[0]->window()->isKeyWindow();
  }));
  const geometry g = geometryof(probe, slotxid(0));
  EXPECT_EQ(g.x, 256);
  EXPECT_EQ(g.y, 1440 - 256 - 768);
  EXPECT_EQ(g.w, 1280);
  EXPECT_EQ(g.h, 768);
  EXPECT_EQ(title(0), "KET 1 - active");
  EXPECT_EQ(property(slotxid(0), "WM_NAME", XA_STRING), "KET 1 - active");

  ASSERT_NE(gc[0], nullptr);
  EXPECT_EQ(gc[0]->width(), 1280);
  EXPECT_EQ(gc[0]->height(), 768);
  EXPECT_FLOAT_EQ(gv[0]->sx(), 1280.0f);
  EXPECT_FLOAT_EQ(gv[0]->sy(), 1280.0f);
  EXPECT_FLOAT_EQ(gv[0]->xo(), 0.1f);
  EXPECT_FLOAT_EQ(gv[0]->yo(), 0.1f);
  EXPECT_EQ(wvis[0], 1);
  EXPECT_EQ(cv[0]->opts(), 0);
  // The overlay spans the frame, title bar included: as wide as the main view, taller by the title bar.
  const platform::rect ob = cv[0]->bounds();
  EXPECT_EQ(ob.w, 1280);
  EXPECT_GT(ob.h, 768);
  EXPECT_EQ(cv[0]->window()->parentWindow(), gv[0]->window());
  EXPECT_FALSE(cv[0]->isOpaque());
  EXPECT_TRUE(gv[0]->isOpaque());

  float aspect = 0;
  EXPECT_EQ(getrootsize(0, &aspect), 0);
  EXPECT_FLOAT_EQ(aspect, 0.6f);

  // Not resizable: the size hints fix the size, and the position is the client's own.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(probe, slotxid(0), &hints, &supplied));
  EXPECT_EQ(hints.min_width, 1280);
  EXPECT_EQ(hints.max_width, 1280);
  EXPECT_EQ(hints.min_height, 768);
  EXPECT_EQ(hints.max_height, 768);
  EXPECT_EQ(hints.win_gravity, StaticGravity);
  EXPECT_TRUE(hints.flags & USPosition);
  XClassHint cls{};
  ASSERT_TRUE(XGetClassHint(probe, slotxid(0), &cls));
  EXPECT_STREQ(cls.res_name, "hx5");
  XFree(cls.res_name);
  XFree(cls.res_class);
}

// Display widths and corners whose single-precision side lengths fall just short of a whole pixel, which
// truncation would lose, and one far from a whole pixel, which is truncated as before.
struct roundingcase {
  float display;         // the display width that the slot table holds
  float x0, y0, x1, y1;  // the corners of the cr request
  int w, h;              // the window and bitmap size
};
const roundingcase roundingcases[] = {
    {1920, 0.05f, 0.10f, 0.45f, 0.40f, 768, 576},   // 767.99994 wide
    {1920, 0.36f, 0.06f, 0.76f, 0.26f, 768, 384},   // 767.99994 by 383.99997
    {2560, 0.20f, 0.10f, 0.45f, 0.35f, 640, 640},   // 639.99994 wide
    {2560, 0.02f, 0.06f, 0.42f, 0.16f, 1024, 256},  // 1023.99994 by 255.99998
    {1366, 0.10f, 0.10f, 0.30f, 0.30f, 273, 273},   // 273.2 a side: not near a whole pixel
};

TEST_F(WindowsX11, SidesJustShortOfAWholePixelAreThatPixel) {
  const float display = width;
  for (const roundingcase& c : roundingcases) {
    SCOPED_TRACE(testing::Message() << c.display << " wide, " << c.x0 << " " << c.y0 << " " << c.x1 << " "
                                    << c.y1);
    width = c.display;
    ASSERT_EQ(create(0, c.x0, c.y0, c.x1, c.y1), 0);
    width = display;
    ASSERT_TRUE(pump([] { return managed(slotxid(0)); }));
    const geometry g = geometryof(probe, slotxid(0));
    EXPECT_EQ(g.w, c.w);
    EXPECT_EQ(g.h, c.h);
    ASSERT_NE(gc[0], nullptr);
    EXPECT_EQ(gc[0]->width(), c.w);
    EXPECT_EQ(gc[0]->height(), c.h);
    // The scale stays the product itself, and plot x 1 lands on the window's right edge.
    EXPECT_FLOAT_EQ(gv[0]->sx(), c.display * (c.x1 - c.x0));
    EXPECT_EQ(std::lrint(gv[0]->sx()), c.w);
    EXPECT_EQ(destroy(0), 0);
    settle(100);
  }
}

TEST_F(WindowsX11, ReactivationKeepsTheWindowAndRetitles) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.3f, 0.3f), 0);
  ASSERT_EQ(create(1, 0.4f, 0.1f, 0.6f, 0.3f), 0);
  cur = 1;
  ASSERT_TRUE(pump([] { return managed(slotxid(1)) && inputfocus(probe) == slotxid(1); }));
  EXPECT_EQ(title(0), "KET 1 - inactive");
  EXPECT_EQ(title(1), "KET 2 - active");
  const unsigned long first = slotxid(0);
  const geometry before = geometryof(probe, first);

  testing::internal::CaptureStderr();
  EXPECT_EQ(create(0, 0.5f, 0.5f, 0.9f, 0.9f), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  cur = 0;
  ASSERT_TRUE(pump([&] { return inputfocus(probe) == first && gv[0]->window()->isKeyWindow(); }));
  EXPECT_EQ(slotxid(0), first);
  const geometry after = geometryof(probe, first);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.w, before.w);
  EXPECT_FLOAT_EQ(gv[0]->sx(), 512.0f);
  EXPECT_EQ(title(0), "KET 1 - active");
  EXPECT_EQ(title(1), "KET 2 - inactive");
  EXPECT_TRUE(gv[0]->window()->isKeyWindow());
  EXPECT_FALSE(gv[1]->window()->isKeyWindow());

  for (int bad : {5, -1}) EXPECT_EQ(create(bad, 0.1f, 0.1f, 0.2f, 0.2f), -1);
  EXPECT_EQ(clients().size(), 2u);
}

TEST_F(WindowsX11, DestroyTwiceAndTheSlotIsReusable) {
  ASSERT_EQ(create(2, 0.1f, 0.1f, 0.3f, 0.3f), 0);
  ASSERT_TRUE(pump([] { return managed(slotxid(2)); }));
  const unsigned long w = slotxid(2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(destroy(2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hx5:KETView: will close.\n");
  EXPECT_EQ(gv[2], nullptr);
  EXPECT_EQ(cv[2], nullptr);
  EXPECT_EQ(gc[2], nullptr);
  EXPECT_EQ(wvis[2], 0);
  EXPECT_EQ(destroy(2), -1);
  for (int bad : {5, -1}) EXPECT_EQ(destroy(bad), -1);
  ASSERT_TRUE(pump([w] { return !managed(w); }));

  ASSERT_EQ(create(2, 0.1f, 0.1f, 0.3f, 0.3f), 0);
  EXPECT_NE(slotxid(2), 0u);
  ASSERT_TRUE(pump([] { return managed(slotxid(2)); }));
}

TEST_F(WindowsX11, CloseButtonWhileAnotherSlotIsCurrent) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.3f, 0.3f), 0);
  ASSERT_EQ(create(1, 0.4f, 0.1f, 0.6f, 0.3f), 0);
  cur = 1;
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && managed(slotxid(1)); }));
  KETView* second = gv[1];
  const unsigned long w0 = slotxid(0);
  // The window manager closes the window as its close button does: by WM_DELETE_WINDOW to the client.
  testing::internal::CaptureStderr();
  wmrequest(w0, "_NET_CLOSE_WINDOW");
  const bool closed = pump([] { return gv[0] == nullptr; });
  settle(200);
  // Other lines (the windows' first showing) may come in the meantime; the close line comes once.
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.find("hx5:KETView: will close.\n"), lines.rfind("hx5:KETView: will close.\n")) << lines;
  EXPECT_NE(lines.find("hx5:KETView: will close.\n"), std::string::npos) << lines;
  ASSERT_TRUE(closed);
  EXPECT_EQ(cv[0], nullptr);
  EXPECT_EQ(gc[0], nullptr);
  EXPECT_EQ(wvis[0], 0);
  EXPECT_EQ(gv[1], second);
  EXPECT_NE(gc[1], nullptr);
  EXPECT_EQ(wvis[1], 1);
  EXPECT_EQ(cur, 1);
  EXPECT_FALSE(managed(w0));
  EXPECT_EQ(destroy(0), -1);

  // Slot 1 goes on showing what is drawn into it.
  cairo_set_source_rgba(gc[1]->context(), 0, 0, 1, 1);
  cairo_paint(gc[1]->context());
  EXPECT_EQ(flush(1), 0);
  settle(100);
  EXPECT_EQ(screenshot(probe, slotxid(1)).at(10, 10), 0x0000ffu);
  // The next create of slot 0 builds new windows.
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.3f, 0.3f), 0);
  EXPECT_NE(slotxid(0), w0);
}

TEST_F(WindowsX11, EraseOfAClosedSlotRetitlesInactive) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.3f, 0.3f), 0);
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && inputfocus(probe) == slotxid(0); }));
  // As the dispatcher serves er for slot 2: current, activated, erased.
  cur = 2;
  setactive(2);
  EXPECT_EQ(erase(2), 0);
  settle(200);
  EXPECT_EQ(title(0), "KET 1 - inactive");
  EXPECT_EQ(inputfocus(probe), slotxid(0));  // no window was asked to become key
  float aspect = 0;
  EXPECT_EQ(getrootsize(2, &aspect), 0);
  EXPECT_TRUE(std::isnan(aspect));
  aspect = 3;
  EXPECT_EQ(getrootsize(9, &aspect), -1);
  EXPECT_EQ(aspect, 3);
  EXPECT_EQ(flush(2), 0);
}

TEST_F(WindowsX11, EraseAndFlushShowAWhiteWindowThenTheDrawing) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);  // 256 by 128
  ASSERT_TRUE(pump([] { return managed(slotxid(0)); }));
  settle();
  // Something drawn in the lower-left quarter, then er: nothing changes on screen until fl.
  cairo_set_source_rgba(gc[0]->context(), 1, 0, 0, 1);
  cairo_rectangle(gc[0]->context(), 0, 0, 128, 64);
  cairo_fill(gc[0]->context());
  EXPECT_EQ(flush(0), 0);
  settle(100);
  {
    const screenshot shown(probe, slotxid(0));
    EXPECT_EQ(shown.at(10, 10), 0xff0000u);
    EXPECT_EQ(shown.at(127, 63), 0xff0000u);
    EXPECT_EQ(shown.at(128, 10), 0xffffffu);
    EXPECT_EQ(shown.at(10, 64), 0xffffffu);
    EXPECT_EQ(shown.at(255, 127), 0xffffffu);
  }
  EXPECT_EQ(erase(0), 0);
  settle(100);
  EXPECT_EQ(screenshot(probe, slotxid(0)).at(10, 10), 0xff0000u);
  EXPECT_EQ(flush(0), 0);
  settle(100);
  const screenshot white(probe, slotxid(0));
  for (int x : {0, 10, 128, 255})
    for (int y : {0, 10, 64, 127}) EXPECT_EQ(white.at(x, y), 0xffffffu) << x << "," << y;
}

TEST_F(WindowsX11, OverlayCrosshairOverThePlotAndGoneAfter) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);  // 256 by 128
  ASSERT_TRUE(pump([] { return managed(slotxid(0)); }));
  cairo_set_source_rgba(gc[0]->context(), 0, 1, 0, 1);
  cairo_paint(gc[0]->context());
  flush(0);
  settle(100);
  cx = 100.0f / width;
  cy = 40.0f / width;
  cv[0]->setOpts(cursoropt::crosshair);
  cv[0]->setNeedsDisplay(true);
  settle(100);
  {
    const screenshot shown(probe, slotxid(0));
    auto dark = [&](int x, int y) { return (shown.at(x, y) & 0x00ff00) < 0x00c000; };
    EXPECT_TRUE(dark(5, 40) || dark(5, 39));
    EXPECT_TRUE(dark(250, 40) || dark(250, 39));
    EXPECT_TRUE(dark(100, 5) || dark(99, 5));
    EXPECT_TRUE(dark(100, 120) || dark(99, 120));
    EXPECT_EQ(shown.at(50, 80), 0x00ff00u);  // the plot shows through
  }
  // The user moves the window: the overlay goes with it, and the crosshair stays on the same view pixels.
  const platform::rect before = gv[0]->window()->frame();
  XEvent move{};
  move.xclient.type = ClientMessage;
  move.xclient.window = slotxid(0);
  move.xclient.message_type = XInternAtom(probe, "_NET_MOVERESIZE_WINDOW", False);
  move.xclient.format = 32;
  move.xclient.data.l[0] = StaticGravity | (1 << 8) | (1 << 9) | (2 << 12);
  move.xclient.data.l[1] = 900;
  move.xclient.data.l[2] = 300;
  XSendEvent(probe, DefaultRootWindow(probe), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &move);
  XFlush(probe);
  ASSERT_TRUE(pump([&] { return gv[0]->window()->frame().x != before.x; }));
  settle(100);
  EXPECT_EQ(geometryof(probe, slotxid(0)).x, 900);
  EXPECT_EQ(cv[0]->window()->frame().x, gv[0]->window()->frame().x);
  EXPECT_EQ(cv[0]->window()->frame().y, gv[0]->window()->frame().y);
  cx = 30.0f / width;
  cv[0]->setNeedsDisplay(true);
  settle(100);
  {
    const screenshot shown(probe, slotxid(0));
    auto dark = [&](int x, int y) { return (shown.at(x, y) & 0x00ff00) < 0x00c000; };
    EXPECT_TRUE(dark(30, 5) || dark(29, 5));
    EXPECT_TRUE(dark(200, 40) || dark(200, 39));
    EXPECT_EQ(shown.at(100, 5), 0x00ff00u);  // the old vertical line is gone
    EXPECT_EQ(shown.at(99, 5), 0x00ff00u);
  }
  cv[0]->setOpts(cursoropt::crosshair & 0x7f);
  cv[0]->setNeedsDisplay(true);
  settle(100);
  const screenshot after(probe, slotxid(0));
  EXPECT_EQ(after.at(5, 40), 0x00ff00u);
  EXPECT_EQ(after.at(5, 39), 0x00ff00u);
  EXPECT_EQ(after.at(100, 5), 0x00ff00u);
  EXPECT_EQ(after.at(99, 5), 0x00ff00u);
}

TEST_F(WindowsX11, ExposureRedrawsFromTheServerSideCopy) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);
  ASSERT_TRUE(pump([] { return managed(slotxid(0)); }));
  cairo_set_source_rgba(gc[0]->context(), 0, 0, 1, 1);
  cairo_paint(gc[0]->context());
  flush(0);
  settle(100);
  // The bitmap changes without an fl; then a black window covers ours and goes away again. The exposure must
  // show the last image the server holds: neither the black left behind nor the new, unflushed bitmap.
  cairo_set_source_rgba(gc[0]->context(), 1, 0, 0, 1);
  cairo_paint(gc[0]->context());
  const geometry g = geometryof(probe, slotxid(0));
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(probe, DefaultScreen(probe));
  const Window cover = XCreateWindow(probe, DefaultRootWindow(probe), g.x, g.y, static_cast<unsigned>(g.w),
                                     static_cast<unsigned>(g.h), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(probe, cover);
  XSync(probe, False);
  settle(100);
  EXPECT_EQ(screenshot(probe, slotxid(0)).at(10, 10), 0x000000u);  // covered: the server shows the cover
  XDestroyWindow(probe, cover);
  XSync(probe, False);
  settle(200);
  const screenshot shown(probe, slotxid(0));
  EXPECT_EQ(shown.at(10, 10), 0x0000ffu);
  EXPECT_EQ(shown.at(200, 100), 0x0000ffu);
}

TEST_F(WindowsX11, CursorAndTrackingOnTheMainWindows) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);
  ASSERT_EQ(create(2, 0.3f, 0.1f, 0.4f, 0.15f), 0);
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && managed(slotxid(2)); }));
  settle(200);
  const std::string lines = testing::internal::GetCapturedStderr();
  // Every view, main and overlay, gets one tracking area; each shown window rebuilds the cursor rectangles.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("hx5:KETView: tracking area update\n"), 4u);
  EXPECT_EQ(count("hx5:KETView: cursor rect update\n"), 4u);
  for (int s : {0, 2}) {
    EXPECT_EQ(gv[s]->trackingAreaCount(), 1u);
    EXPECT_EQ(cv[s]->trackingAreaCount(), 1u);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(probe, slotxid(s), &a));
    EXPECT_EQ(a.all_event_masks & (PointerMotionMask | EnterWindowMask | LeaveWindowMask),
              PointerMotionMask | EnterWindowMask | LeaveWindowMask);
  }
}

TEST_F(WindowsX11, AnAbsurdRectangleOpensASlotWithoutABitmap) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(create(3, 0.5f, 0.5f, 0.4f, 0.4f), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(gc[3], nullptr);
  EXPECT_EQ(wvis[3], 1);
  EXPECT_EQ(erase(3), 0);
  EXPECT_EQ(flush(3), 0);
  settle(100);
  EXPECT_EQ(destroy(3), 0);
}

// Input as a user gives it, through XTEST on the test's own connection; it is queued for the server's
// connection before the call returns.
void movepointer(int rootx, int rooty) {
  XTestFakeMotionEvent(probe, DefaultScreen(probe), rootx, rooty, CurrentTime);
  XSync(probe, False);
}
void presskey(KeySym sym, bool down) {
  XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, sym), down ? True : False, CurrentTime);
  XSync(probe, False);
}
void click() {
  XTestFakeButtonEvent(probe, 1, True, CurrentTime);
  XTestFakeButtonEvent(probe, 1, False, CurrentTime);
  XSync(probe, False);
}

TEST_F(WindowsX11, TrackedEventsAreTakenSelectivelyAndInViewCoordinates) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);  // 256 by 128 at root (256, 1440 - 256 - 128)
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && inputfocus(probe) == slotxid(0); }));
  settle(100);
  const geometry g = geometryof(probe, slotxid(0));
  movepointer(g.x + 300, g.y - 50);  // outside the window
  settle(100);

  // The pointer's position now, in the content's y-up coordinates.
  movepointer(g.x + 30, g.y + 28);
  settle(100);
  const platform::point p = gv[0]->window()->mouseLocationOutsideOfEventStream();
  EXPECT_EQ(p.x, 30);
  EXPECT_EQ(p.y, 100);

  // A click, then a move: the move is taken, the click stays queued; the window manager's close request
  // (its close button) waits too, so the window is still open after the key has been taken.
  click();
  movepointer(g.x + 100, g.y + 28);
  wmrequest(slotxid(0), "_NET_CLOSE_WINDOW");
  XSync(probe, False);
  settle(0);
  platform::event e = platform::nextevent(platform::track::move);
  EXPECT_EQ(e.kind, platform::track::move);
  EXPECT_EQ(e.window, gv[0]->window());
  EXPECT_EQ(e.location.x, 100);
  EXPECT_EQ(e.location.y, 100);

  // Keys: characters and the modifier flag; releases stay queued.
  presskey(XK_Shift_L, true);
  presskey(XK_a, true);
  presskey(XK_a, false);
  presskey(XK_Shift_L, false);
  presskey(XK_Return, true);
  presskey(XK_Return, false);
  e = platform::nextevent(platform::track::key);
  EXPECT_EQ(e.kind, platform::track::key);
  EXPECT_TRUE(e.modifier);
  EXPECT_EQ(e.characters, "");
  e = platform::nextevent(platform::track::key);
  EXPECT_FALSE(e.modifier);
  EXPECT_EQ(e.characters, "A");
  EXPECT_EQ(e.keysym, static_cast<unsigned long>(XK_A));
  // The overlay is redisplayed while the operation waits.
  cx = 50.0f / width;
  cy = 64.0f / width;
  cv[0]->setOpts(cursoropt::crosshair);
  cv[0]->setNeedsDisplay(true);
  e = platform::nextevent(platform::track::key);
  EXPECT_EQ(e.characters, "\r");
  EXPECT_FALSE(cv[0]->needsDisplay());
  XSync(probe, False);
  {
    const screenshot shown(probe, slotxid(0));
    EXPECT_TRUE(shown.at(50, 10) != 0xffffffu || shown.at(49, 10) != 0xffffffu);
  }
  ASSERT_NE(gv[0], nullptr);
  EXPECT_FALSE(gv[0]->window()->isClosed());
  cv[0]->setOpts(0);

  // Leaving and entering the window.
  movepointer(g.x - 20, g.y + 10);
  e = platform::nextevent(platform::track::exit | platform::track::enter);
  EXPECT_EQ(e.kind, platform::track::exit);
  movepointer(g.x + 5, g.y + 10);
  e = platform::nextevent(platform::track::exit | platform::track::enter);
  EXPECT_EQ(e.kind, platform::track::enter);
  platform::sendevent(e);

  // Back in the default mode the queued close request is served.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(pump([] { return gv[0] == nullptr; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hx5:KETView: will close.\n");
}

TEST_F(WindowsX11, AnXErrorIsLoggedAndTheServerGoesOn) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);
  ASSERT_EQ(create(1, 0.3f, 0.1f, 0.4f, 0.15f), 0);
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && managed(slotxid(1)); }));
  // Another client destroys window 1 behind the server's back; retitling it before the server has heard of
  // that is an X error, which is logged.
  const unsigned long w = slotxid(1);
  XDestroyWindow(probe, w);
  XSync(probe, False);
  testing::internal::CaptureStderr();
  setactive(0);
  platform::syncdisplay();
  // Once the server has heard of it, the window closes as by its user, and its slot is free again.
  const bool closed = pump([] { return gv[1] == nullptr; });
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("hx5:X error BadWindow"), std::string::npos) << lines;
  EXPECT_NE(lines.find("X_ChangeProperty"), std::string::npos) << lines;
  ASSERT_TRUE(closed);
  EXPECT_NE(lines.find("was destroyed by another client"), std::string::npos) << lines;
  EXPECT_NE(lines.find("hx5:KETView: will close.\n"), std::string::npos) << lines;
  EXPECT_EQ(gc[1], nullptr);
  EXPECT_EQ(wvis[1], 0);
  EXPECT_EQ(destroy(1), -1);
  EXPECT_EQ(wvis[0], 1);
  ASSERT_EQ(create(1, 0.3f, 0.1f, 0.4f, 0.15f), 0);
  EXPECT_TRUE(pump([] { return managed(slotxid(1)); }));
  EXPECT_NE(slotxid(1), w);
}

// A view that counts its redraws.
struct countingview : platform::view {
  using platform::view::view;
  int drawn = 0;
  void drawRect(cairo_t*, platform::rect) override { ++drawn; }
};

TEST_F(WindowsX11, ABurstOfMarksIsDrawnOncePerTurn) {
  platform::window* w = platform::window::create({100, 100, 64, 32}, platform::window::titled);
  ASSERT_NE(w, nullptr);
  auto owned = std::make_unique<countingview>();
  countingview* v = owned.get();
  w->setContentView(std::move(owned));
  w->makeKeyAndOrderFront();
  settle(100);
  const int before = v->drawn;
  EXPECT_EQ(before, 1);  // shown once when it got its content view
  for (int i = 0; i < 5; ++i) v->setNeedsDisplay(true);
  platform::runonce(platform::defaultmode, 0);
  EXPECT_EQ(v->drawn, before + 1);
  platform::runonce(platform::defaultmode, 0);
  EXPECT_EQ(v->drawn, before + 1);
  // The pass runs in the tracking mode too.
  v->setNeedsDisplay(true);
  platform::runonce(platform::trackingmode, 0);
  EXPECT_EQ(v->drawn, before + 2);
  w->close();
  EXPECT_TRUE(w->isClosed());
}

TEST_F(WindowsX11, BecomingKeyTellsTheFirstResponder) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);
  ASSERT_EQ(create(1, 0.3f, 0.1f, 0.4f, 0.15f), 0);
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && gv[1]->window()->isKeyWindow(); }));
  // Until the main view is its window's first responder, becoming key runs no host check.
  pid = getpid();
  testing::internal::CaptureStderr();
  setactive(0);
  const bool first = pump([] { return gv[0]->window()->isKeyWindow(); });
  const std::string before = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  EXPECT_EQ(before.find("became key window"), std::string::npos) << before;
  setactive(1);
  ASSERT_TRUE(pump([] { return gv[1]->window()->isKeyWindow(); }));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(gv[0]->window()->makeFirstResponder(gv[0]));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hx5:KETView: first responder?\nhx5:KETView: became first responder!\n");
  // The overlay has drifted; becoming key lines it up with the main window again.
  cv[0]->window()->setFrameOrigin({5, 5});
  testing::internal::CaptureStderr();
  setactive(0);
  const bool key = pump([] { return gv[0]->window()->isKeyWindow(); });
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key);
  EXPECT_NE(lines.find("hx5:KETView: became key window!  (pid " + std::to_string(getpid()) + ")\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("went away"), std::string::npos);
  EXPECT_EQ(cv[0]->window()->frame().x, gv[0]->window()->frame().x);
  EXPECT_EQ(cv[0]->window()->frame().y, gv[0]->window()->frame().y);

  // With the host gone the server ends, with status 0.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(
      {
        pid = gone;
        gv[0]->becomeKeyWindow();
      },
      ::testing::ExitedWithCode(0), "became key window!  \\(pid [0-9]+\\)\nhx5:KET went away, so I will too");
  pid = 0;
}

TEST(X11Connection, ALostConnectionEndsTheProcessWithStatus1) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(
      {
        // The child's copy of the connection goes away as it would when the X server dies: its descriptor
        // is kept, and now ends in a socket whose other end is closed, so that reads find the end and writes
        // fail. Closing it instead would free its number for the next descriptor the child opens, which Xlib
        // would then wait on. The server ignores SIGPIPE, and so does the child.
        std::signal(SIGPIPE, SIG_IGN);
        for (int fd = 3; fd < 64; ++fd) {
          int type = 0;
          socklen_t len = sizeof type;
          int dead[2];
          if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
          if (socketpair(AF_UNIX, SOCK_STREAM, 0, dead) != 0) _exit(3);
          close(dead[1]);
          dup2(dead[0], fd);
          close(dead[0]);
        }
        for (;;) platform::runonce(platform::defaultmode, 100);
      },
      ::testing::ExitedWithCode(1), "hx5:Lost the connection to the X server");
}

}  // namespace
