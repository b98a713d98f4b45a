// Where the operation's reply puts the pointer: inside the view, outside it from the start, after it has
// left, over another slot's window, and in a view of no width.

#include "fixture.h"

namespace cursortest {
namespace {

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

}  // namespace
}  // namespace cursortest
