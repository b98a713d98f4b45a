// The slot bitmap, image drawing, the page operations and the crosshair drawing, without an X server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "cursor.h"
#include "platform.h"
#include "windows.h"

namespace {

// The pixel at (x, y) counted from the lower left, as 0xAARRGGBB.
std::uint32_t pixel(const platform::bitmap& b, int x, int y) {
  b.flush();
  const unsigned char* row = b.data() + static_cast<std::ptrdiff_t>(b.height() - 1 - y) * b.stride();
  return reinterpret_cast<const std::uint32_t*>(row)[x];
}

constexpr std::uint32_t white = 0xffffffffu;
constexpr std::uint32_t clear = 0x00000000u;

// A slot table with one view of w by h in slot s and its bitmap, emptied again at the end.
struct Slots : ::testing::Test {
  KETView view{platform::rect{0, 0, 600, 400}};
  void SetUp() override {
    for (int s = 0; s < nslots; ++s) {
      gv[s] = cv[s] = nullptr;
      gc[s].reset();
      wvis[s] = 0;
    }
  }
  void TearDown() override { SetUp(); }
};

TEST(Bitmap, RefusesImpossibleSizes) {
  const double cases[][2] = {{0, 10},   {10, 0},       {-5, 10},    {0.99, 10},    {NAN, 10},
                             {10, NAN}, {INFINITY, 1}, {40000, 10}, {20000, 20000}};
  for (const auto& c : cases) EXPECT_EQ(platform::bitmap::create(c[0], c[1]), nullptr) << c[0] << "x" << c[1];
  auto b = platform::bitmap::create(10.9, 3.2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->width(), 10);
  EXPECT_EQ(b->height(), 3);
}

TEST(Bitmap, UserSpaceIsYUpFromTheLowerLeft) {
  auto b = platform::bitmap::create(20, 10);
  ASSERT_NE(b, nullptr);
  cairo_t* cr = b->context();
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_source_rgba(cr, 1, 0, 0, 1);
  cairo_rectangle(cr, 0, 0, 5, 2);  // the lower-left corner
  cairo_fill(cr);
  EXPECT_EQ(pixel(*b, 0, 0), 0xffff0000u);
  EXPECT_EQ(pixel(*b, 4, 1), 0xffff0000u);
  EXPECT_EQ(pixel(*b, 5, 0), clear);
  EXPECT_EQ(pixel(*b, 0, 2), clear);
  // Row 0 of the data is the top row, which stays clear.
  EXPECT_EQ(reinterpret_cast<const std::uint32_t*>(b->data())[0], clear);
}

TEST(DrawImage, KeepsTheImageUprightAndScalesIt) {
  auto src = platform::bitmap::create(4, 2);
  auto dst = platform::bitmap::create(8, 4);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  cairo_set_source_rgba(src->context(), 0, 0, 1, 1);
  cairo_rectangle(src->context(), 0, 1, 4, 1);  // the top row of the source is blue
  cairo_fill(src->context());
  src->flush();
  platform::drawimage(dst->context(), {0, 0, 8, 4}, src->surface());
  EXPECT_EQ(pixel(*dst, 0, 3), 0xff0000ffu);
  EXPECT_EQ(pixel(*dst, 7, 3), 0xff0000ffu);
  EXPECT_EQ(pixel(*dst, 3, 0), clear);
  // An offset destination lands where it is asked to, one to one.
  auto dst2 = platform::bitmap::create(10, 10);
  ASSERT_NE(dst2, nullptr);
  platform::drawimage(dst2->context(), {3, 5, 4, 2}, src->surface());
  EXPECT_EQ(pixel(*dst2, 3, 6), 0xff0000ffu);
  EXPECT_EQ(pixel(*dst2, 6, 6), 0xff0000ffu);
  EXPECT_EQ(pixel(*dst2, 3, 5), clear);
  EXPECT_EQ(pixel(*dst2, 2, 6), clear);
  EXPECT_EQ(pixel(*dst2, 3, 7), clear);
  platform::drawimage(nullptr, {0, 0, 1, 1}, src->surface());
  platform::drawimage(dst2->context(), {0, 0, 1, 1}, nullptr);
}

TEST(RectContains, MinimumEdgesInsideMaximumEdgesOut) {
  const platform::rect r{0, 0, 600, 400};
  EXPECT_TRUE(platform::rectcontains(r, {0, 0}));
  EXPECT_TRUE(platform::rectcontains(r, {599.5, 399.5}));
  EXPECT_FALSE(platform::rectcontains(r, {600, 10}));
  EXPECT_FALSE(platform::rectcontains(r, {10, 400}));
  EXPECT_FALSE(platform::rectcontains(r, {-0.1, 10}));
  EXPECT_FALSE(platform::rectcontains({}, {0, 0}));
}

TEST(GcPrep, SetsTheStartingState) {
  auto b = platform::bitmap::create(4, 4);
  ASSERT_NE(b, nullptr);
  gcprep(b->context());
  EXPECT_EQ(cairo_get_line_join(b->context()), CAIRO_LINE_JOIN_ROUND);
  EXPECT_EQ(cairo_get_line_cap(b->context()), CAIRO_LINE_CAP_BUTT);
  // The curve tolerance stays the library's own, which keeps thin strokes.
  auto fresh = platform::bitmap::create(4, 4);
  EXPECT_DOUBLE_EQ(cairo_get_tolerance(b->context()), cairo_get_tolerance(fresh->context()));
  EXPECT_NE(cairo_get_antialias(b->context()), CAIRO_ANTIALIAS_NONE);
  gcprep(nullptr);
}

TEST(KETView, WorksWithoutAWindow) {
  KETView v;
  v.setSx(800);
  v.setSy(800);
  v.setOpts(0x83);
  EXPECT_EQ(v.window(), nullptr);
  EXPECT_FLOAT_EQ(v.sx(), 800);
  EXPECT_EQ(v.opts(), 0x83);
  EXPECT_EQ(v.area(), nullptr);
  EXPECT_TRUE(v.isOpaque());
  // Tracking areas are replaced, never piled up.
  testing::internal::CaptureStderr();
  v.updateTrackingAreas();
  platform::trackingarea* first = v.area();
  v.updateTrackingAreas();
  v.updateTrackingAreas();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hx5:KETView: tracking area update\n"
            "hx5:KETView: tracking area update\n"
            "hx5:KETView: tracking area update\n");
  ASSERT_NE(v.area(), nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(v.trackingAreaCount(), 1u);
  EXPECT_EQ(v.area()->options(), 0x283u);
  EXPECT_EQ(v.area()->owner(), &v);
}

TEST_F(Slots, EraseFlushAndQueries) {
  gv[2] = &view;
  gc[2] = platform::bitmap::create(600, 400);
  ASSERT_NE(gc[2], nullptr);
  EXPECT_EQ(pixel(*gc[2], 0, 0), clear);
  EXPECT_EQ(erase(2), 0);
  EXPECT_EQ(pixel(*gc[2], 0, 0), white);
  EXPECT_EQ(pixel(*gc[2], 599, 399), white);
  EXPECT_EQ(pixel(*gc[2], 300, 200), white);

  EXPECT_FALSE(view.needsDisplay());
  EXPECT_EQ(flush(2), 0);
  EXPECT_TRUE(view.needsDisplay());

  float aspect = 7;
  EXPECT_EQ(getrootsize(2, &aspect), 0);
  EXPECT_FLOAT_EQ(aspect, 400.0f / 600.0f);
  EXPECT_EQ(getrootsize(3, &aspect), 0);
  EXPECT_TRUE(std::isnan(aspect));

  // Out of range: -1, and nothing is touched.
  for (int bad : {-1, 5, 9, 32767}) {
    aspect = 7;
    EXPECT_EQ(getrootsize(bad, &aspect), -1);
    EXPECT_EQ(aspect, 7);
    EXPECT_EQ(erase(bad), -1);
    EXPECT_EQ(flush(bad), -1);
  }
  // A closed slot, and an open one without a bitmap: nothing happens, 0.
  EXPECT_EQ(erase(4), 0);
  EXPECT_EQ(flush(4), 0);
  gv[4] = &view;
  EXPECT_EQ(erase(4), 0);

  width = 2560;
  height = 1440;
  float ratio[2] = {0, 0};
  EXPECT_EQ(getratio(ratio), 0);
  EXPECT_FLOAT_EQ(ratio[0], 2560.0f);
  EXPECT_FLOAT_EQ(ratio[1], 0.5625f);
}

TEST_F(Slots, ClosingAnUnwindowedViewClearsOnlyItsSlot) {
  KETView other;
  gv[0] = &view;
  cv[0] = &other;
  gc[0] = platform::bitmap::create(10, 10);
  wvis[0] = 1;
  KETView second;
  gv[1] = &second;
  gc[1] = platform::bitmap::create(10, 10);
  wvis[1] = 1;
  cur = 1;
  testing::internal::CaptureStderr();
  view.windowWillClose();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hx5:KETView: will close.\n");
  EXPECT_EQ(gv[0], nullptr);
  EXPECT_EQ(cv[0], nullptr);
  EXPECT_EQ(gc[0], nullptr);
  EXPECT_EQ(wvis[0], 0);
  EXPECT_EQ(gv[1], &second);
  EXPECT_NE(gc[1], nullptr);
  EXPECT_EQ(wvis[1], 1);
  EXPECT_EQ(cur, 1);
  // A view in no slot clears nothing.
  testing::internal::CaptureStderr();
  view.windowWillClose();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hx5:KETView: will close.\n");
  EXPECT_EQ(gv[1], &second);
  cur = 0;
}

TEST_F(Slots, MainViewDrawsItsOwnSlotsBitmap) {
  KETView second{platform::rect{0, 0, 600, 400}};
  gv[0] = &view;
  gv[1] = &second;
  gc[0] = platform::bitmap::create(600, 400);
  gc[1] = platform::bitmap::create(600, 400);
  cairo_set_source_rgba(gc[0]->context(), 1, 0, 0, 1);
  cairo_paint(gc[0]->context());
  cairo_set_source_rgba(gc[1]->context(), 0, 1, 0, 1);
  cairo_paint(gc[1]->context());
  cur = 1;
  auto screen = platform::bitmap::create(600, 400);
  view.drawRect(screen->context(), view.bounds());
  EXPECT_EQ(pixel(*screen, 10, 10), 0xffff0000u);
  cur = 0;
}

// Crosshair geometry: display 1440 wide, an overlay of 600 by 428 (a main view of 600 by 400 and its title
// bar), the pointer at (300, 200), the anchor at plot (0.25, 0.1) of the 600-wide view.
struct Crosshair : ::testing::Test {
  std::unique_ptr<platform::bitmap> overlay = platform::bitmap::create(600, 428);
  const platform::rect bounds{0, 0, 600, 428};
  void SetUp() override {
    ASSERT_NE(overlay, nullptr);
    width = 1440;
    cx = 300.0f / 1440.0f;
    cy = 200.0f / 1440.0f;
    // Antialiasing off and width 1 make the lines exactly one pixel row or column.
    cairo_set_antialias(overlay->context(), CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(overlay->context(), 1.0);
    cairo_set_source_rgba(overlay->context(), 1, 0, 0, 1);
    cairo_paint(overlay->context());
  }
  bool black(int x, int y) const { return pixel(*overlay, x, y) == 0xff000000u; }
};

TEST_F(Crosshair, LinesThroughThePointerAndTheRubberBand) {
  const float ax = 0.25f * 600 / 1440;
  const float ay = 0.1f * 600 / 1440;
  crosshair(overlay->context(), cursoropt::crosshair | cursoropt::rubberband, ax, ay, bounds);
  // Horizontal line at y 200 over the whole width, vertical at x 300 up to the top (it runs to 1027.2).
  for (int x : {0, 150, 599}) EXPECT_TRUE(black(x, 200) || black(x, 199)) << x;
  for (int y : {0, 100, 427}) EXPECT_TRUE(black(300, y) || black(299, y)) << y;
  // The rubber band from (150, 60) to (300, 200): its midpoint (225, 130).
  EXPECT_TRUE(black(225, 130) || black(224, 130) || black(225, 129) || black(226, 130));
  EXPECT_TRUE(black(150, 60) || black(151, 60) || black(150, 61));
  // Elsewhere the overlay is cleared to fully transparent, not left red.
  EXPECT_EQ(pixel(*overlay, 50, 50), clear);
  EXPECT_EQ(pixel(*overlay, 500, 400), clear);
  EXPECT_EQ(pixel(*overlay, 140, 60), clear);
}

TEST_F(Crosshair, WithoutTheCrosshairBitNothingIsDrawn) {
  for (int opts : {0, cursoropt::rubberband, 0x7f}) {
    cairo_set_source_rgba(overlay->context(), 1, 0, 0, 1);
    cairo_paint(overlay->context());
    crosshair(overlay->context(), opts, 0, 0, bounds);
    EXPECT_EQ(pixel(*overlay, 300, 200), clear) << opts;
    EXPECT_EQ(pixel(*overlay, 0, 200), clear) << opts;
  }
  crosshair(nullptr, cursoropt::crosshair, 0, 0, bounds);
}

TEST_F(Crosshair, AWiderOverlayThanTheDisplayEndsTheLineAtTheDisplayWidth) {
  width = 400;
  cx = 100.0f / 400.0f;
  cy = 50.0f / 400.0f;
  crosshair(overlay->context(), cursoropt::crosshair, 0, 0, bounds);
  EXPECT_TRUE(black(399, 50) || black(399, 49));
  EXPECT_EQ(pixel(*overlay, 450, 50), clear);
  EXPECT_EQ(pixel(*overlay, 450, 49), clear);
  // The vertical line ends at 428 / 600 * 400, about 285.
  EXPECT_TRUE(black(100, 280) || black(99, 280));
  EXPECT_EQ(pixel(*overlay, 100, 300), clear);
  EXPECT_EQ(pixel(*overlay, 99, 300), clear);
}

// Work already read by one source does not keep another, ready source from being served in the same turn,
// and the callbacks run in the order of registration.
TEST(RunLoop, PendingWorkAndReadyDescriptorsAreServedInOneTurn) {
  int first[2];
  int second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  std::string order;
  bool held = true;  // the first source's work, read earlier and still waiting
  platform::addsource(
      first[0], platform::defaultmode,
      [&] {
        order += 'a';
        held = false;
      },
      [&] { return held; });
  platform::addsource(second[0], platform::trackingmode, [&] {
    char c;
    EXPECT_EQ(read(second[0], &c, 1), 1);
    order += 'b';
  });
  ASSERT_EQ(write(second[1], "x", 1), 1);
  // The second source serves the tracking mode only.
  EXPECT_TRUE(platform::runonce(platform::defaultmode, 1000));
  EXPECT_EQ(order, "a");
  held = true;
  platform::removesource(second[0]);
  platform::addsource(second[0], platform::commonmodes, [&] {
    char c;
    EXPECT_EQ(read(second[0], &c, 1), 1);
    order += 'b';
  });
  EXPECT_TRUE(platform::runonce(platform::defaultmode, 1000));
  EXPECT_EQ(order, "aab");
  EXPECT_EQ(platform::currentmode(), platform::defaultmode);
  platform::removesource(first[0]);
  platform::removesource(second[0]);
  EXPECT_FALSE(platform::runonce(platform::defaultmode, 1000));
  for (int fd : {first[0], first[1], second[0], second[1]}) close(fd);
}

}  // namespace
