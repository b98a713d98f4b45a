// hx5play --snap reads each window's own picture: a window that another client's window covers on the screen
// is written whole, as the server drew it, without the cover and without the cursor's crosshair.

// GoogleTest before Xlib, whose macros (None, Bool) would rename its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "background.h"
#include "png.h"
#include "snap.h"
#include "xprobe.h"
#include "xserver.h"

namespace {

struct environment : ::testing::Environment {
  void SetUp() override { testsupport::startxserver(false); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

using testsupport::probe;
using testsupport::readfile;
using testsupport::waitfor;

// What the screen shows at (x, y) of the root window, as 0xRRGGBB.
unsigned long onscreen(int x, int y) {
  XImage* im = XGetImage(probe(), DefaultRootWindow(probe()), x, y, 1, 1, AllPlanes, ZPixmap);
  if (im == nullptr) return 0xdead;
  const unsigned long p = XGetPixel(im, 0, 0) & 0xffffff;
  XDestroyImage(im);
  return p;
}

constexpr std::uint32_t red = 0xe61919;    // 0.9, 0.1, 0.1
constexpr std::uint32_t blue = 0x1933e6;   // 0.1, 0.2, 0.9
constexpr unsigned long green = 0x00ff00;  // the cover

TEST(Snap, ReadsAWindowThatAnotherCoversWholeAsTheServerDrewIt) {
  const std::string dir = ::testing::TempDir() + "hx5-snap-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/covered.hx5";
  // A red page with a blue square in its right half; the cursor request holds the script while the test
  // covers that half, and the snap comes after it.
  std::ofstream(script) << "cr 0 0.05 0.05 0.35 0.25\n"
                           "st 1 1 1 1,1,1 0,0,0 0.9,0.1,0.1 0.1,0.2,0.9\n"
                           "er 0\n"
                           "fi 2 0,0 1,0 1,1 0,1\n"
                           "fi 3 0.6,0.1 0.9,0.1 0.9,0.5 0.6,0.5\n"
                           "fl\n"
                           "cc 0 0 0\n"
                           "fl\n";
  product::background play({HX5PLAY, "--snap", dir + "/snap", script}, script + ".out", script + ".err");

  const unsigned long w = snap::waitforslot(probe(), -1, 0, 15000);
  ASSERT_NE(w, 0u) << readfile(script + ".err");
  const testsupport::geometry g = testsupport::geometryof(probe(), w);
  ASSERT_GT(g.w, 100);
  // The crosshair through the pointer's row says that the cursor request has begun, and with it the raise of
  // the window, so that the cover mapped next stays on top.
  const int row = 60;
  ASSERT_TRUE(waitfor(
      [&] {
        snap::pointto(probe(), w, 40, row);
        // The crosshair's line falls between two rows of pixels and darkens both.
        for (int y = row - 2; y <= row + 2; ++y)
          if ((testsupport::shownpixel(w, 10, y) >> 16) < 0xa0) return true;
        return false;
      },
      15000))
      << "no crosshair";

  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = green;
  const Window cover =
      XCreateWindow(probe(), DefaultRootWindow(probe()), g.x + g.w / 2, g.y - 10, static_cast<unsigned>(g.w),
                    static_cast<unsigned>(g.h + 20), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(probe(), cover);
  XSync(probe(), False);
  ASSERT_TRUE(waitfor([&] { return onscreen(g.x + g.w * 3 / 4, g.y + g.h / 2) == green; }))
      << "the cover does not show";

  // A key ends the cursor request; the script goes on to its end and the snap.
  ASSERT_TRUE(waitfor(
      [&] {
        snap::presskey(probe(), XK_k);
        return readfile(script + ".out").find("7 cc: result 0") != std::string::npos;
      },
      15000))
      << readfile(script + ".out") << readfile(script + ".err");
  const int status = play.wait(15000);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << "\n"
      << readfile(script + ".out") << readfile(script + ".err");
  // Still covered when hx5play read it.
  EXPECT_EQ(onscreen(g.x + g.w * 3 / 4, g.y + g.h / 2), green);
  XDestroyWindow(probe(), cover);
  XSync(probe(), False);

  const std::string png = dir + "/snap/window1.png";
  EXPECT_NE(readfile(script + ".out").find("snap " + png), std::string::npos) << readfile(script + ".out");
  const product::image im(png);
  ASSERT_TRUE(im.ok()) << png;
  ASSERT_EQ(im.width(), g.w);
  ASSERT_EQ(im.height(), g.h);
  // The blue square's middle and the red beside it, both under the cover.
  EXPECT_EQ(im.at(g.w * 3 / 4, g.w * 3 / 10), blue);
  EXPECT_EQ(im.at(g.w * 19 / 20, g.w * 3 / 5), red);
  // Nothing but the page's two colours and their blends along the square's edges: no cover, no crosshair.
  const auto blend = [](std::uint32_t p) {
    for (int shift = 0; shift < 24; shift += 8) {
      const std::uint32_t c = (p >> shift) & 0xff, r = (red >> shift) & 0xff, b = (blue >> shift) & 0xff;
      if (c < std::min(r, b) || c > std::max(r, b)) return false;
    }
    return true;
  };
  long other = 0;
  for (int y = 0; y < im.height(); ++y)
    for (int x = 0; x < im.width(); ++x)
      if (!blend(im.at(x, y))) ++other;
  EXPECT_EQ(other, 0) << "pixels of neither the page nor the square";
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
