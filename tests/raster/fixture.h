// What the raster tests share: slots with bitmaps and views but no windows, short forms of the header and
// chunk requests, and readers of the pixel buffer and the bitmap.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "raster.h"
#include "reference.h"
#include "windows.h"
#include "workers.h"

namespace rastertest {

namespace wire = hx5::wire;
using bytes4 = std::array<unsigned char, 4>;
using ramp = std::vector<reference::entry>;

inline constexpr float nan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float inf = std::numeric_limits<float>::infinity();

// Every test view has this scale, a power of two, so that pixel positions written as plot units scale back
// exactly.
inline constexpr float scale = 1024;
inline constexpr int bitmapwidth = 1024;
inline constexpr int bitmapheight = 768;

inline const ramp grey = {{0, 0, 0, 0}, {255, 1, 1, 1}};  // value v gives grey level v for v in 0..255

// An rh request; rectangles in bitmap pixels of a view of the test scale.
struct header {
  int window = 0;
  int iw = 2;
  int ih = 2;
  std::array<float, 4> plot = {0, 0, 10, 10};  // xpmn, ypmn, xpmx, ypmx
  std::array<float, 4> data = {0, 0, 10, 10};  // xdmn, ydmn, xdmx, ydmx
  ramp entries = grey;
  std::optional<int> ntab;  // the entries' count unless set
};

inline int send(const header& h) {
  const int ntab = h.ntab.value_or(static_cast<int>(h.entries.size()));
  const std::size_t room =
      std::max<std::size_t>(h.entries.size(), ntab > 0 ? static_cast<std::size_t>(ntab) : 0);
  std::vector<unsigned char> rq(wire::rh::bytes(room));
  wire::store<std::int16_t>(rq.data(), wire::hdr::window, static_cast<std::int16_t>(h.window));
  wire::store<std::int32_t>(rq.data(), wire::rh::iw, h.iw);
  wire::store<std::int32_t>(rq.data(), wire::rh::ih, h.ih);
  const std::size_t at[8] = {wire::rh::xpmn, wire::rh::ypmn, wire::rh::xpmx, wire::rh::ypmx,
                             wire::rh::xdmn, wire::rh::ydmn, wire::rh::xdmx, wire::rh::ydmx};
  for (int k = 0; k < 4; ++k) {
    wire::store<float>(rq.data(), at[k], h.plot[k] / scale);
    wire::store<float>(rq.data(), at[4 + k], h.data[k] / scale);
  }
  wire::store<std::int32_t>(rq.data(), wire::rh::ntab, ntab);
  if (!h.entries.empty()) std::memcpy(rq.data() + wire::rh::ramp, h.entries.data(), h.entries.size() * 16);
  return raster(h.window, true, rq.data(), ntab);
}

// An rd request carrying values, whose count field says count (the number of values unless set).
inline int sendchunk(int window, const std::vector<float>& values, int count = -1) {
  if (count == -1) count = static_cast<int>(values.size());
  std::vector<unsigned char> rq(wire::rd::bytes(std::max<std::size_t>(values.size(), 1)));
  wire::store<std::int16_t>(rq.data(), wire::hdr::window, static_cast<std::int16_t>(window));
  wire::store<std::int16_t>(rq.data(), wire::hdr::count, static_cast<std::int16_t>(count));
  if (!values.empty()) std::memcpy(rq.data() + wire::rd::values, values.data(), values.size() * 4);
  return raster(window, false, rq.data(), count);
}

// Values of an iw by ih grid, row 0 first, from f(column, row).
template <typename F>
inline std::vector<float> grid(int iw, int ih, F f) {
  std::vector<float> z;
  for (int r = 0; r < ih; ++r)
    for (int c = 0; c < iw; ++c) z.push_back(f(c, r));
  return z;
}

// Sends a header and then its grid in chunks of at most 1000 values; answers of all requests.
inline std::vector<int> sendimage(header h, const std::vector<float>& z, int completing = -1) {
  std::vector<int> answers{send(h)};
  for (std::size_t k = 0; k < z.size(); k += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, z.size() - k);
    const bool last = k + n == z.size();
    answers.push_back(sendchunk(
        last && completing >= 0 ? completing : h.window,
        std::vector<float>(z.begin() + static_cast<long>(k), z.begin() + static_cast<long>(k + n))));
  }
  return answers;
}

// Ends any assembly in progress: a header for a slot that does not exist is refused and drops it.
inline void reset() {
  header h;
  h.window = 7;
  send(h);
}

inline bytes4 lookedup(float v) {
  bytes4 px{};
  lookup(px.data(), v);
  return px;
}

inline constexpr bytes4 whitepx = {0, 255, 255, 255};
inline bytes4 greypx(int g) {
  const auto b = static_cast<unsigned char>(g);
  return {0, b, b, b};
}

class RasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 2; ++k) {
      views[k].setSx(scale);
      views[k].setSy(scale);
      gv[k] = &views[k];
      wvis[k] = 1;
      gc[k] = platform::bitmap::create(bitmapwidth, bitmapheight);
      ASSERT_NE(gc[k], nullptr);
      gcprep(gc[k]->context());
      paintwhite(k);
    }
    reset();
  }
  void TearDown() override {
    reset();
    for (int k = 0; k < nslots; ++k) {
      gv[k] = nullptr;
      wvis[k] = 0;
      gc[k].reset();
    }
  }

  static void paintwhite(int slot) {
    cairo_t* cr = gc[slot]->context();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    gc[slot]->flush();
  }

  // The bitmap pixel in column x of row y, rows counted from the top, as 0xAARRGGBB.
  static std::uint32_t pixel(int slot, int x, int y) {
    gc[slot]->flush();
    std::uint32_t v;
    std::memcpy(&v, gc[slot]->data() + static_cast<std::size_t>(y) * gc[slot]->stride() + 4 * x, 4);
    return v;
  }

  static std::vector<unsigned char> snapshot(int slot) {
    gc[slot]->flush();
    const auto* d = gc[slot]->data();
    return {d, d + static_cast<std::size_t>(gc[slot]->stride()) * bitmapheight};
  }

  KETView views[2];
};

// The pixel buffer of layout g over grid z, after a header has loaded the ramp.
inline std::vector<unsigned char> image(const imagelayout& g, const std::vector<float>& z) {
  std::vector<unsigned char> px(static_cast<std::size_t>(g.bw) * g.bh * 4, 0xAB);
  EXPECT_TRUE(resample(g, z.data(), px.data()));
  return px;
}

inline bytes4 at(const std::vector<unsigned char>& px, const imagelayout& g, int column, int toprow) {
  bytes4 b;
  std::memcpy(b.data(), px.data() + (static_cast<std::size_t>(toprow) * g.bw + column) * 4, 4);
  return b;
}

}  // namespace rastertest
