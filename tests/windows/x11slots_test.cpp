// The slots' windows as the X server and the window manager see them: the display's size, a window's
// geometry, size hints and titles, sides rounded to whole pixels, reactivation, destroying and closing, and a
// window destroyed by another client.

#include "x11fixture.h"

#include <cmath>

namespace x11test {
namespace {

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

}  // namespace
}  // namespace x11test
