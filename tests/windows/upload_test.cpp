// What fl shows when it sends only what changed: the window's pixels, read back from the X server, against
// the slot's bitmap, pixel for pixel, after drawing in steps, after er, and after a raster image. The same
// cases run on an X server with MIT-SHM and, built with HX5_TEST_NOSHM, on one without it, where every upload
// is a plain one.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "drawing.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"

#include <X11/Xlib.h>

#include "xprobe.h"

namespace {

using namespace testsupport;

Display* probe = nullptr;  // the test's own connection, for reading back what the server shows

struct environment : ::testing::Environment {
  void SetUp() override {
#ifdef HX5_TEST_NOSHM
    launchinprocess(probe, false, defaultwidth, defaultheight, {"-extension", "MIT-SHM"});
#else
    launchinprocess(probe, false);
#endif
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// Turns the loop until the X server has done what the display pass sent it.
void shown() {
  pump([] { return false; }, 50);
  XSync(probe, False);
}

// The pixels where the window and its bitmap differ, as "x,y" (y up), at most a few; empty when they agree.
std::string differences(int slot) {
  const platform::bitmap& bm = *gc[slot];
  bm.flush();
  const screenshot screen(probe, slotxid(slot));
  std::string out;
  int n = 0;
  for (int r = 0; r < bm.height(); ++r)
    for (int c = 0; c < bm.width(); ++c) {
      std::uint32_t px;
      std::memcpy(&px, bm.data() + static_cast<std::ptrdiff_t>(r) * bm.stride() + 4 * c, 4);
      const int y = bm.height() - 1 - r;
      if ((px & 0xffffffu) != screen.at(c, y) && n++ < 5)
        out += std::to_string(c) + "," + std::to_string(y) + " ";
    }
  return n == 0 ? "" : std::to_string(n) + " pixels differ, first " + out;
}

// A polyline of points in display-width units.
void polyline(std::vector<float> x, std::vector<float> y) {
  pathop(false, static_cast<int>(x.size()), x.data(), y.data());
}

struct Upload : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.35f), 0);  // 1024 by 640 on the 2560-wide display
    cur = 0;
    // Four colours, the reds, then the greens, then the blues; a 3-pixel solid pen in the third.
    const float planes[] = {1, 0, 0.9f, 0.1f, 1, 0, 0.1f, 0.6f, 1, 0, 0.1f, 0.9f};
    ASSERT_EQ(style(1, 3, 2, 4, planes), 0);
    ASSERT_EQ(erase(0), 0);
    ASSERT_EQ(flush(0), 0);
    shown();
  }
  void TearDown() override { destroy(0); }
};

TEST_F(Upload, TheWindowShowsTheBitmapAfterEachStepOfDrawing) {
  ASSERT_EQ(differences(0), "");
  struct step {
    const char* what;
    void (*draw)();
  } const steps[] = {
      {"a short stroke in a corner",
       [] {
         polyline({0.01f, 0.05f}, {0.01f, 0.03f});
       }},
      {"a long curve across",
       [] {
         std::vector<float> x, y;
         for (int i = 0; i < 1000; ++i) {
           x.push_back(0.0004f * static_cast<float>(i));
           y.push_back(0.1f + 0.08f * static_cast<float>((i * 37) % 100) / 100.0f);
         }
         polyline(x, y);
       }},
      {"two strokes far apart, one fl",
       [] {
         polyline({0.0f, 0.02f}, {0.2f, 0.24f});
         polyline({0.38f, 0.4f}, {0.0f, 0.02f});
       }},
      {"a filled polygon over the curve",
       [] {
         const float x[] = {0.1f, 0.2f, 0.15f}, y[] = {0.05f, 0.05f, 0.2f};
         pathop(true, 3, x, y);
       }},
      {"a stroke running off the window",
       [] {
         polyline({0.3f, 0.9f}, {0.1f, 0.5f});
       }},
  };
  for (const step& s : steps) {
    s.draw();
    ASSERT_EQ(flush(0), 0);
    shown();
    EXPECT_EQ(differences(0), "") << s.what;
  }
  // er and fl: the whole page goes, and drawing after it shows as before.
  ASSERT_EQ(erase(0), 0);
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(differences(0), "") << "after er";
  polyline({0.05f, 0.3f}, {0.2f, 0.05f});
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(differences(0), "") << "a stroke after er";
}

TEST_F(Upload, AnFlSendsOnlyWhatWasDrawnSinceTheLastOne) {
  // Pixels changed behind the drawing's back, unmarked, stay off the screen through an fl of a stroke
  // elsewhere: the upload took only the stroke's box.
  cairo_t* cr = gc[0]->context();
  cairo_set_source_rgba(cr, 0, 0, 1, 1);
  cairo_rectangle(cr, 400, 200, 50, 50);
  cairo_fill(cr);
  polyline({0.01f, 0.05f}, {0.01f, 0.03f});
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(screenshot(probe, slotxid(0)).at(420, 220), 0xffffffu);
  // The stroke is shown and the square is all that differs.
  EXPECT_EQ(differences(0).rfind("2500 pixels differ", 0), 0u) << differences(0);
  // Marked, the same change is shown by the next fl.
  gc[0]->mark(400, 200, 450, 250);
  ASSERT_EQ(flush(0), 0);
  shown();
  EXPECT_EQ(screenshot(probe, slotxid(0)).at(420, 220), 0x0000ffu);
  EXPECT_EQ(differences(0), "");
}

}  // namespace
