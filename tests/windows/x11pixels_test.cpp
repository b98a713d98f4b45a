// What the X server shows of a slot: erase and flush, the overlay's crosshair over the plot as the window
// moves, exposures repaired from the server-side copy, and redraws gathered into one per turn.

#include "x11fixture.h"

#include <unistd.h>

#include <memory>

namespace x11test {
namespace {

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

// The window manager maps a new window in its own time, often after its first picture was copied into it,
// which then showed nothing. Until the loop serves the mapping's exposure and copies the picture again, the
// window shows its white background, not black.
TEST_F(WindowsX11, ANewWindowIsWhiteBeforeItsMappingIsServed) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);  // 256 by 128
  // One turn draws and copies the first picture; the events that come back later are queued, not served.
  platform::runonce(platform::defaultmode, 0);
  platform::syncdisplay();
  XWindowAttributes a{};
  for (int i = 0; i < 500 && XGetWindowAttributes(probe, slotxid(0), &a) && a.map_state != IsViewable; ++i)
    usleep(10000);
  ASSERT_EQ(a.map_state, IsViewable);
  const screenshot shown(probe, slotxid(0));
  for (int x : {0, 128, 255})
    for (int y : {0, 64, 127}) EXPECT_EQ(shown.at(x, y), 0xffffffu) << x << "," << y;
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

}  // namespace
}  // namespace x11test
