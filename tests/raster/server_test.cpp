// Raster images end to end: the real server, driven through the host library under a private X server with
// openbox; the image is read back from the window through Xlib after fl.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "xprobe.h"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace testsupport;

struct environment : ::testing::Environment {
  void SetUp() override {
    startxserver(true);
    ASSERT_NE(probe(), nullptr);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

TEST(RasterServer, ImagesReachTheWindowAndBadRequestsAreAnswered) {
  hx5host::session s;
  hx5host::options o;
  o.stderrpath = ::testing::TempDir() + "hx5-raster-server.log";
  const hx5host::status st = s.start(o);
  ASSERT_TRUE(st) << st.message;

  // A 1280 by 768 window: plot units are 1280 pixels.
  std::int32_t r = 7;
  ASSERT_TRUE(s.cr(0, {0.1f, 0.1f, 0.6f, 0.4f}, r));
  ASSERT_EQ(r, 0);
  Window w = 0;
  ASSERT_TRUE(waitfor([&] { return (w = windowof(s.pid())) != 0; }));
  ASSERT_TRUE(s.er(0, r));
  ASSERT_EQ(r, 0);

  // Two flat images side by side, 0.25 and 0.75 on a black-to-white ramp: grey 64 and grey 191.
  const hx5host::rampentry ramp[] = {{0, 0, 0, 0}, {1, 1, 1, 1}};
  const std::vector<float> dark(4, 0.25f);
  const std::vector<float> light(4, 0.75f);
  hx5host::rasterheader h;
  h.iw = h.ih = 2;
  h.ramp = ramp;
  h.plot = h.data = {0.125f, 0.125f, 0.25f, 0.25f};  // pixels 160 to 320 across and up
  ASSERT_TRUE(s.raster(0, h, dark, r));
  EXPECT_EQ(r, 0);
  h.plot = h.data = {0.375f, 0.125f, 0.5f, 0.25f};  // pixels 480 to 640 across, 160 to 320 up
  ASSERT_TRUE(s.raster(0, h, light, r));
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(s.fl(r));
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(waitfor([&] { return shownpixel(w, 240, 240) == 0x404040; }))
      << std::hex << shownpixel(w, 240, 240);
  EXPECT_EQ(shownpixel(w, 560, 240), 0xBFBFBFu);
  EXPECT_EQ(shownpixel(w, 400, 240), 0xFFFFFFu);
  EXPECT_EQ(shownpixel(w, 240, 100), 0xFFFFFFu);

  // A chunk with no header answers 1; an image for a closed slot answers -1.
  unsigned char* buf = s.buffer();
  std::memcpy(buf, "rd  ", 4);
  hx5::wire::store<std::int16_t>(buf, hx5::wire::hdr::window, 0);
  hx5::wire::store<std::int16_t>(buf, hx5::wire::hdr::count, 1);
  hx5::wire::store<float>(buf, hx5::wire::rd::values, 0.5f);
  ASSERT_TRUE(s.exchange());
  EXPECT_EQ(hx5::wire::load<std::int32_t>(buf, hx5::wire::hdr::result), 1);
  ASSERT_TRUE(s.raster(3, h, light, r));
  EXPECT_EQ(r, -1);
  ASSERT_TRUE(s.stop());
}

}  // namespace
