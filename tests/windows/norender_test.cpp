// Plot windows on an X server without the RENDER extension: the server says so once when it connects, and
// the crosshair layer is composited in the server's own process instead, so it still shows.

#include <gtest/gtest.h>

#include <string>

#include "cursor.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"

#include <X11/Xlib.h>

#include "xprobe.h"

namespace {

using namespace testsupport;

Display* probe = nullptr;  // the test's own connection
std::string connecting;    // what the server wrote while it connected

struct environment : ::testing::Environment {
  void SetUp() override {
    testing::internal::CaptureStderr();
    launchinprocess(probe, false, 1440, 900, {"-extension", "RENDER"});
    connecting = testing::internal::GetCapturedStderr();
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

void settle(int ms = 200) {
  pump([] { return false; }, ms);
}

TEST(WithoutRender, TheConnectionSaysSoInOneLine) {
  int event = 0;
  int error = 0;
  ASSERT_FALSE(XQueryExtension(probe, "RENDER", &event, &event, &error)) << "the X server has RENDER";
  EXPECT_EQ(occurrences(connecting, "hx5:"), 1u) << connecting;
  EXPECT_EQ(occurrences(connecting, "hx5:display: the X server has no RENDER extension"), 1u) << connecting;
}

TEST(WithoutRender, CrosshairAndRubberBandShowOverThePlotThenGo) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.3f, 0.2f), 0);  // 288 by 144
  cur = 0;
  ASSERT_TRUE(pump([] { return geometryof(probe, slotxid(0)).w == 288; }));
  cairo_set_source_rgba(gc[0]->context(), 0, 1, 0, 1);
  cairo_paint(gc[0]->context());
  flush(0);
  settle();
  {
    const screenshot shown(probe, slotxid(0));
    ASSERT_EQ(shown.at(100, 5), 0x00ff00u) << "the plot does not show";
  }

  // A crosshair through (100, 40) and a rubber band from (20, 120) to it.
  cx = 100.0f / width;
  cy = 40.0f / width;
  ox = 20.0f / width;
  oy = 120.0f / width;
  cv[0]->setOpts(cursoropt::crosshair | cursoropt::rubberband);
  cv[0]->setNeedsDisplay(true);
  settle();
  {
    const screenshot shown(probe, slotxid(0));
    auto dark = [&](int x, int y) { return (shown.at(x, y) & 0x00ff00) < 0x00c000; };
    EXPECT_TRUE(dark(5, 40) || dark(5, 39));
    EXPECT_TRUE(dark(280, 40) || dark(280, 39));
    EXPECT_TRUE(dark(100, 5) || dark(99, 5));
    EXPECT_TRUE(dark(100, 140) || dark(99, 140));
    EXPECT_TRUE(dark(60, 80) || dark(60, 79) || dark(59, 80));  // the band's midpoint
    EXPECT_EQ(shown.at(200, 100), 0x00ff00u);                   // the plot shows through
  }

  // A pointer move redraws only where the layer drew: the old lines go, the new ones come.
  cx = 200.0f / width;
  cv[0]->setOpts(cursoropt::crosshair);
  cv[0]->setNeedsDisplay(true);
  settle();
  {
    const screenshot shown(probe, slotxid(0));
    auto dark = [&](int x, int y) { return (shown.at(x, y) & 0x00ff00) < 0x00c000; };
    EXPECT_TRUE(dark(200, 5) || dark(199, 5));
    EXPECT_EQ(shown.at(100, 5), 0x00ff00u);
    EXPECT_EQ(shown.at(99, 5), 0x00ff00u);
    EXPECT_EQ(shown.at(60, 80), 0x00ff00u);
  }

  cv[0]->setOpts(0);
  cv[0]->setNeedsDisplay(true);
  settle();
  const screenshot after(probe, slotxid(0));
  for (const auto& [x, y] : {std::pair{5, 40}, {5, 39}, {200, 5}, {199, 5}, {280, 40}})
    EXPECT_EQ(after.at(x, y), 0x00ff00u) << x << ", " << y;
  EXPECT_EQ(destroy(0), 0);
}

}  // namespace
