// Raster images: the colour ramp, the image geometry, the pixel buffer before drawing, the request sequence
// and what lands in the bitmap. No X server is needed: the slots get bitmaps and views without windows.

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

namespace {

namespace wire = hx5::wire;
using bytes4 = std::array<unsigned char, 4>;
using ramp = std::vector<reference::entry>;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Every test view has this scale, a power of two, so that pixel positions written as plot units scale back
// exactly.
constexpr float scale = 1024;
constexpr int bitmapwidth = 1024;
constexpr int bitmapheight = 768;

const ramp grey = {{0, 0, 0, 0}, {255, 1, 1, 1}};  // value v gives grey level v for v in 0..255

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

int send(const header& h) {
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
int sendchunk(int window, const std::vector<float>& values, int count = -1) {
  if (count == -1) count = static_cast<int>(values.size());
  std::vector<unsigned char> rq(wire::rd::bytes(std::max<std::size_t>(values.size(), 1)));
  wire::store<std::int16_t>(rq.data(), wire::hdr::window, static_cast<std::int16_t>(window));
  wire::store<std::int16_t>(rq.data(), wire::hdr::count, static_cast<std::int16_t>(count));
  if (!values.empty()) std::memcpy(rq.data() + wire::rd::values, values.data(), values.size() * 4);
  return raster(window, false, rq.data(), count);
}

// Values of an iw by ih grid, row 0 first, from f(column, row).
template <typename F>
std::vector<float> grid(int iw, int ih, F f) {
  std::vector<float> z;
  for (int r = 0; r < ih; ++r)
    for (int c = 0; c < iw; ++c) z.push_back(f(c, r));
  return z;
}

// Sends a header and then its grid in chunks of at most 1000 values; answers of all requests.
std::vector<int> sendimage(header h, const std::vector<float>& z, int completing = -1) {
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
void reset() {
  header h;
  h.window = 7;
  send(h);
}

bytes4 lookedup(float v) {
  bytes4 px{};
  lookup(px.data(), v);
  return px;
}

constexpr bytes4 whitepx = {0, 255, 255, 255};
bytes4 greypx(int g) {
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
std::vector<unsigned char> image(const imagelayout& g, const std::vector<float>& z) {
  std::vector<unsigned char> px(static_cast<std::size_t>(g.bw) * g.bh * 4, 0xAB);
  EXPECT_TRUE(resample(g, z.data(), px.data()));
  return px;
}

bytes4 at(const std::vector<unsigned char>& px, const imagelayout& g, int column, int toprow) {
  bytes4 b;
  std::memcpy(b.data(), px.data() + (static_cast<std::size_t>(toprow) * g.bw + column) * 4, 4);
  return b;
}

// ---------------------------------------------------------------------------------------------------------
// The colour ramp

struct lookupcase {
  std::string name;
  ramp entries;
  float v;
  bytes4 want;
};

TEST_F(RasterTest, LookupFollowsTheRampArithmetic) {
  const ramp bw = {{0, 0, 0, 0}, {1, 1, 1, 1}};
  const ramp one = {{3, 0.25f, 0.5f, 0.75f}};
  const ramp three = {{0, 0, 0, 0}, {2, 0.25f, 0.5f, 0.75f}, {4, 1, 1, 1}};
  const ramp fives = {{5, 0.25f, 0.5f, 0}, {5, 0.75f, 0.25f, 1}};
  // Searched in order, v = 3 falls between entries 0 and 1; a bisection would wrongly pick entries 2 and 3.
  const ramp unsorted = {{0, 0, 0, 0}, {5, 1, 1, 1}, {2, 0, 0, 0}, {10, 1, 1, 1}};
  const std::vector<lookupcase> cases = {
      {"half rounds to the even 128", bw, 0.5f, {0, 128, 128, 128}},
      {"last entry", bw, 1, {0, 255, 255, 255}},
      {"above every entry", bw, 7, {0, 255, 255, 255}},
      {"extrapolated below entry 0 wraps to 1", bw, -1, {0, 1, 1, 1}},
      {"a component of -0.01 gives 253", bw, -0.01f, {0, 253, 253, 253}},
      {"one entry below", one, -100, {0, 64, 128, 191}},
      {"one entry above", one, 1e6f, {0, 64, 128, 191}},
      {"on entry 1 of an ascending ramp", three, 2, {0, 64, 128, 191}},
      {"equal values: v 5 gives entry 0", fives, 5, {0, 64, 128, 0}},
      {"equal values: v 4 takes the undivided fraction -1", fives, 4, {0, 192, 191, 1}},
      {"exact ties round to even, down as well as up",
       {{0, 2.5f / 255.0f, 126.5f / 255.0f, 1}},
       0,
       {0, 2, 126, 255}},
      {"components beyond a long integer give 0", {{0, 1e10f, -1e10f, 0.5f}}, 0, {0, 0, 0, 128}},
      {"components that are not finite give 0", {{0, inf, nan, 1}}, 0, {0, 0, 0, 255}},
      {"an unsorted ramp is searched in order", unsorted, 3, {0, 153, 153, 153}},
      {"not a number is white", bw, nan, whitepx},
      {"infinity is white", bw, inf, whitepx},
      {"minus infinity is white", bw, -inf, whitepx},
      {"a ramp without entries gives white", {}, 0.5f, whitepx},
  };
  for (const auto& c : cases) {
    header h;
    h.entries = c.entries;
    ASSERT_EQ(send(h), 0) << c.name;
    EXPECT_EQ(lookedup(c.v), c.want) << c.name;
  }
}

TEST_F(RasterTest, LookupMatchesTheLinearSearchOnLongRamps) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> unit(0, 1);
  for (int trial = 0; trial < 10; ++trial) {
    ramp r(trial == 0 || trial == 8 ? 256 : 1 + rng() % 256);
    float v = -3;
    for (auto& e : r) {
      v += trial % 2 ? unit(rng) : (rng() % 4 == 0 ? 0.0f : unit(rng));  // odd trials have no repeats
      e = {v, unit(rng) * 1.2f - 0.1f, unit(rng), unit(rng)};
    }
    if (trial == 7) std::swap(r[r.size() / 2].value, r[r.size() - 1].value);  // one unsorted ramp
    if (trial >= 8) {  // values crowded at the low end, spread at the top
      v = 0;
      for (std::size_t k = 0; k < r.size(); ++k)
        r[k].value = v = std::exp2(static_cast<float>(k) / 16.0f) - 1;
    }
    header h;
    h.entries = r;
    ASSERT_EQ(send(h), 0);
    for (int k = 0; k < 4000; ++k) {
      const float x = k < 3 ? r[rng() % r.size()].value : unit(rng) * (v + 8) - 5;
      bytes4 want;
      reference::lookup(r.data(), static_cast<int>(r.size()), want.data(), x);
      ASSERT_EQ(lookedup(x), want) << "trial " << trial << " v " << x;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The header: geometry and refusals

struct geometrycase {
  std::string name;
  std::array<float, 4> plot;
  int answer;
  int bw;
  int bh;
};

TEST_F(RasterTest, HeaderSizesTheImage) {
  const std::vector<geometrycase> cases = {
      {"100.4 by 50 pixels", {0, 0, 100.4f, 50}, 0, 101, 51},
      {"a width of 99.5 rounds 100.5 to the even 100", {0, 0, 99.5f, 50}, 0, 100, 51},
      {"offset rectangle", {10.25f, 20, 30.25f, 20.5f}, 0, 21, 2},
      {"one side to zero: empty", {10, 0, 9, 10}, 0, 0, 11},
      {"both sides inverted: empty", {10, 10, 8, 8}, 0, -1, -1},
      {"exactly one side negative: refused", {10, 0, 8, 10}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    header h;
    h.plot = c.plot;
    ASSERT_EQ(send(h), c.answer) << c.name;
    if (c.answer != 0) {
      EXPECT_EQ(pending(), nullptr) << c.name;
      continue;
    }
    ASSERT_NE(pending(), nullptr) << c.name;
    EXPECT_EQ(pending()->bw, c.bw) << c.name;
    EXPECT_EQ(pending()->bh, c.bh) << c.name;
    EXPECT_EQ(pending()->xpmn, c.plot[0]) << c.name;
    EXPECT_EQ(pending()->ypmx, c.plot[3]) << c.name;
  }
}

TEST_F(RasterTest, EmptyImagesAreAssembledAndDrawNothing) {
  for (const auto plot : {std::array<float, 4>{10, 0, 9, 10}, std::array<float, 4>{10, 10, 8, 8}}) {
    header h;
    h.plot = plot;
    EXPECT_EQ(sendimage(h, {1, 2, 3, 4}), (std::vector<int>{0, 0}));
    EXPECT_EQ(pending(), nullptr);
  }
  const auto white = snapshot(0);
  EXPECT_EQ(white, snapshot(1));  // slot 1 was never drawn into
}

struct refusalcase {
  std::string name;
  header h;
  int answer;
};

refusalcase refusal(std::string name, int answer, void (*change)(header&)) {
  header h;
  change(h);
  return {std::move(name), h, answer};
}

TEST_F(RasterTest, BadHeadersAreRefusedAndTheNextImageDraws) {
  const std::vector<refusalcase> cases = {
      refusal("slot above 4", -1, [](header& h) { h.window = 5; }),
      refusal("negative slot", -1, [](header& h) { h.window = -1; }),
      refusal("closed slot", -1, [](header& h) { h.window = 2; }),
      refusal("negative ramp size", 1, [](header& h) { h.ntab = -2; }),
      refusal("ramp of 257 entries", 1, [](header& h) { h.ntab = 257; }),
      refusal("no columns", 1, [](header& h) { h.iw = 0; }),
      refusal("negative rows", 1, [](header& h) { h.ih = -3; }),
      refusal("two negative sides", 1, [](header& h) { h.iw = h.ih = -2; }),
      refusal("plot edge not a number", 1, [](header& h) { h.plot[2] = nan; }),
      refusal("plot edge infinite", 1, [](header& h) { h.plot[1] = -inf; }),
      refusal("plot edge 1e30", 1, [](header& h) { h.plot[3] = 1e30f; }),
      refusal("grid whose size overflows an int", 1, [](header& h) { h.iw = h.ih = 65536; }),
      refusal("grid of 1.6 GB", 1, [](header& h) { h.iw = h.ih = 20000; }),
      refusal("image of 3.6 GB", 1,
              [](header& h) {
                h.plot = {0, 0, 29999, 29999};
              }),
      // 400 MB of pixels, but as many columns again need three times that to resample.
      refusal("image a hundred million pixels wide", 1,
              [](header& h) {
                h.plot = {0, 0, 1e8f, 0};
              }),
  };
  header good;
  good.plot = good.data = {100, 100, 110, 110};
  const std::vector<float> black = {0, 0, 0, 0};
  for (const auto& c : cases) {
    paintwhite(0);
    ASSERT_EQ(send(good), 0) << c.name;
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(c.h), c.answer) << c.name;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("hx5:raster: ", 0), 0u) << c.name << ": " << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << c.name << ": one line, " << said;
    EXPECT_EQ(pending(), nullptr) << c.name << ": the earlier assembly is dropped";
    EXPECT_EQ(sendchunk(0, black), 1) << c.name << ": no assembly in progress";
    EXPECT_EQ(pixel(0, 105, bitmapheight - 105), 0xFFFFFFFFu) << c.name;
    EXPECT_EQ(sendimage(good, black), (std::vector<int>{0, 0})) << c.name;
    EXPECT_EQ(pixel(0, 105, bitmapheight - 105), 0xFF000000u) << c.name << ": the next image draws";
  }
}

// ---------------------------------------------------------------------------------------------------------
// The pixel buffer

// An expected pixel: column, row counted from the top, and grey level or -1 for white.
struct expect {
  int column;
  int toprow;
  int grey;
};

struct imagecase {
  std::string name;
  imagelayout g;
  std::vector<float> z;
  std::vector<expect> want;  // empty: the whole image is white
};

imagelayout layoutof(int iw, int ih, std::array<float, 4> plot, std::array<float, 4> data) {
  imagelayout g;
  g.iw = iw;
  g.ih = ih;
  g.xpmn = plot[0];
  g.ypmn = plot[1];
  g.xpmx = plot[2];
  g.ypmx = plot[3];
  g.xdmn = data[0];
  g.ydmn = data[1];
  g.xdmx = data[2];
  g.ydmx = data[3];
  g.bw = static_cast<int>(std::lrint(g.xpmx - g.xpmn + 1.0f));
  g.bh = static_cast<int>(std::lrint(g.ypmx - g.ypmn + 1.0f));
  return g;
}

TEST_F(RasterTest, ResamplingFillsThePixelBuffer) {
  const auto z33 = grid(3, 3, [](int c, int r) { return static_cast<float>(10 * c + 30 * r); });
  const auto nancorner =
      grid(3, 3, [](int c, int r) { return c == 2 && r == 2 ? nan : float(10 * c + 50 * r); });
  const std::vector<imagecase> cases = {
      {"plot equals data: nodes, then white top row and right column",
       layoutof(3, 3, {0, 0, 10, 10}, {0, 0, 10, 10}),
       z33,
       {{0, 10, 0}, {5, 10, 10}, {0, 5, 30}, {5, 5, 40}, {10, 10, -1}, {10, 0, -1}, {0, 0, -1}, {5, 0, -1}}},
      {"halfway between columns is the mean",
       layoutof(2, 2, {0, 0, 2, 2}, {0, 0, 2, 2}),
       {10, 20, 30, 40},
       {{0, 2, 10}, {1, 2, 15}, {1, 1, 25}, {2, 2, -1}, {1, 0, -1}}},
      {"white margins around the data",
       layoutof(2, 2, {0, 0, 20, 20}, {5, 5, 15, 15}),
       {0, 100, 100, 200},
       {{0, 20, -1},
        {4, 15, -1},
        {5, 15, 0},
        {10, 10, 100},
        {14, 6, 180},
        {15, 10, -1},
        {10, 5, -1},
        {10, 16, -1}}},
      {"one grid row is all white", layoutof(3, 1, {0, 0, 10, 10}, {0, 0, 10, 10}), {1, 2, 3}, {}},
      {"one grid column is all white", layoutof(1, 3, {0, 0, 10, 10}, {0, 0, 10, 10}), {1, 2, 3}, {}},
      {"one pixel wide samples at the left edge",
       layoutof(9, 2, {3, 0, 3.2f, 8}, {0, 0, 8, 8}),
       grid(9, 2, [](int c, int r) { return static_cast<float>(10 * c + 100 * r); }),
       {{0, 8, 30}, {0, 4, 80}, {0, 0, -1}}},
      {"one pixel high samples at the bottom edge",
       layoutof(2, 9, {0, 4, 8, 4.2f}, {0, 0, 8, 8}),
       grid(2, 9, [](int c, int r) { return static_cast<float>(100 * c + 10 * r); }),
       {{0, 0, 40}, {4, 0, 90}, {8, 0, -1}}},
      {"data rectangle of zero width is all white", layoutof(3, 3, {0, 0, 10, 10}, {5, 0, 5, 10}), z33, {}},
      {"data rectangle of zero height is all white", layoutof(3, 3, {0, 0, 10, 10}, {0, 5, 10, 5}), z33, {}},
      {"data rectangle not a number is all white", layoutof(3, 3, {0, 0, 10, 10}, {nan, 0, 10, 10}), z33, {}},
      // Interpolation multiplies the value by a weight even where the weight is 0, so every pixel of the
      // cells that touch the node is white, the nodes at their corners included.
      {"a value that is not a number whitens the cells around it",
       layoutof(3, 3, {0, 0, 4, 4}, {0, 0, 4, 4}),
       nancorner,
       {{1, 1, 80}, {3, 3, 40}, {3, 1, -1}, {2, 2, -1}, {1, 2, 55}}},
  };
  for (const auto& c : cases) {
    header h;
    ASSERT_EQ(send(h), 0) << c.name;  // loads the grey ramp
    const auto px = image(c.g, c.z);
    if (c.want.empty()) {
      for (int y = 0; y < c.g.bh; ++y)
        for (int x = 0; x < c.g.bw; ++x)
          ASSERT_EQ(at(px, c.g, x, y), whitepx) << c.name << " at " << x << "," << y;
    }
    for (const auto& e : c.want)
      EXPECT_EQ(at(px, c.g, e.column, e.toprow), e.grey < 0 ? whitepx : greypx(e.grey))
          << c.name << " at " << e.column << "," << e.toprow;
  }
}

TEST_F(RasterTest, ResamplingMatchesTheReferenceByteForByte) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0, 1);
  for (int trial = 0; trial < 40; ++trial) {
    ramp r(1 + rng() % 256);
    float v = -1;
    for (auto& e : r) {
      v += rng() % 5 == 0 ? 0.0f : unit(rng);
      e = {v, unit(rng), unit(rng), unit(rng)};
    }
    if (trial % 4 == 1) {  // values crowded at the low end, spread at the top
      for (std::size_t k = 0; k < r.size(); ++k)
        r[k].value = v = std::exp2(static_cast<float>(k) / 16.0f) - 1;
    }
    if (trial % 4 == 3) std::shuffle(r.begin(), r.end(), rng);
    header h;
    h.entries = r;
    h.iw = 1 + static_cast<int>(rng() % 40);
    h.ih = 1 + static_cast<int>(rng() % 40);
    const float x0 = unit(rng) * 60 - 10;
    const float y0 = unit(rng) * 60 - 10;
    h.plot = {x0, y0, x0 + unit(rng) * 120, y0 + unit(rng) * 120};
    h.data = {unit(rng) * 60, unit(rng) * 60, unit(rng) * 150, unit(rng) * 150};  // may be inverted
    ASSERT_EQ(send(h), 0);
    const imagelayout g = *pending();
    auto z = grid(h.iw, h.ih, [&](int, int) { return unit(rng) * (v + 4) - 2; });
    if (trial % 5 == 4) z[rng() % z.size()] = nan;
    std::vector<unsigned char> want(static_cast<std::size_t>(g.bw) * g.bh * 4, 0xCD);
    reference::resample(g, z.data(), r.data(), static_cast<int>(r.size()), want.data());
    ASSERT_EQ(image(g, z), want) << "trial " << trial;
  }
}

TEST_F(RasterTest, LargeImageMatchesTheReferenceByteForByte) {
  // The benchmark's case at a quarter of its size: an evenly spaced 256-entry ramp over a smooth field that
  // crosses a ramp entry at nearly every pixel, with margins on every side.
  ramp r(256);
  for (int k = 0; k < 256; ++k) {
    const float t = static_cast<float>(k) / 255.0f;
    r[k] = {static_cast<float>(k), t * t, std::sqrt(t), 1 - t};
  }
  header h;
  h.entries = r;
  h.iw = h.ih = 250;
  h.plot = {0, 0, 639, 383};
  h.data = {10, 5, 620, 370};
  ASSERT_EQ(send(h), 0);
  const imagelayout g = *pending();
  const auto z = grid(250, 250, [](int c, int row) {
    return 127.5f +
           130.0f * std::sin(0.045f * static_cast<float>(c)) * std::cos(0.03f * static_cast<float>(row));
  });
  std::vector<unsigned char> want(static_cast<std::size_t>(g.bw) * g.bh * 4);
  reference::resample(g, z.data(), r.data(), 256, want.data());
  EXPECT_EQ(image(g, z), want);
}

// Rows resampled in bands on the worker threads give the bytes of one thread, wherever the band edges fall:
// heights that no band count divides, bands of one row, margins of white rows that make some bands cheap,
// values that are not numbers, an unsorted ramp, and images too small to be split at all.
TEST_F(RasterTest, BandsOnEveryThreadCountGiveTheBytesOfOne) {
  struct bandcase {
    std::string name;
    int iw, ih;     // the grid
    int bw, bh;     // the image in pixels
    bool margins;   // the data rectangle lies inside the plot rectangle
    bool unsorted;  // the ramp's values do not ascend
    bool split;     // at two threads and more, the image is split
  };
  const std::vector<bandcase> cases = {
      {"37 rows into bands that do not divide them", 300, 200, 3000, 37, false, false, true},
      {"11 rows with white margins", 50, 9, 5000, 11, true, false, true},
      {"bands of one row", 700, 3, 20000, 5, false, false, true},
      {"the benchmark's shape with an unsorted ramp", 120, 90, 1280, 768, true, true, true},
      {"a tall narrow image", 4, 500, 41, 1999, true, false, true},
      {"one row is never split", 30, 30, 40000, 1, false, false, false},
      {"a tiny image stays whole", 3, 2, 3, 2, false, false, false},
  };
  const int initial = workers::size();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0, 1);
  for (const auto& c : cases) {
    header h;
    h.entries.resize(256);
    for (int k = 0; k < 256; ++k) h.entries[k] = {static_cast<float>(k), unit(rng), unit(rng), unit(rng)};
    if (c.unsorted) std::shuffle(h.entries.begin(), h.entries.end(), rng);
    h.iw = c.iw;
    h.ih = c.ih;
    h.plot = {0, 0, static_cast<float>(c.bw - 1), static_cast<float>(c.bh - 1)};
    h.data = h.plot;
    const float w = static_cast<float>(c.bw);
    const float ht = static_cast<float>(c.bh);
    if (c.margins) h.data = {0.1f * w, 0.2f * ht, 0.85f * w, 0.7f * ht};
    ASSERT_EQ(send(h), 0) << c.name;
    const imagelayout g = *pending();
    ASSERT_EQ(g.bw, c.bw) << c.name;
    ASSERT_EQ(g.bh, c.bh) << c.name;
    auto z = grid(c.iw, c.ih, [&](int, int) { return unit(rng) * 270 - 7; });
    z[rng() % z.size()] = nan;
    workers::resize(1);
    const auto one = image(g, z);
    for (const int threads : {2, 3, 4, 8}) {
      workers::resize(threads);
      const int bands = resamplebands(g, threads);
      EXPECT_EQ(bands > 1, c.split) << c.name << " at " << threads << " threads: " << bands << " bands";
      EXPECT_TRUE(image(g, z) == one) << c.name << " at " << threads << " threads, " << bands << " bands";
    }
  }
  workers::resize(initial);
}

// ---------------------------------------------------------------------------------------------------------
// The request sequence and the bitmap

// The 50 by 50 test image: 100 to 300 across and 100 to 250 up, plot and data rectangles alike.
header fifty() {
  header h;
  h.iw = h.ih = 50;
  h.plot = h.data = {100, 100, 300, 250};
  return h;
}
const std::vector<float> fiftyvalues =
    grid(50, 50, [](int c, int r) { return static_cast<float>(2 * c + 3 * r); });

std::vector<float> slice(const std::vector<float>& z, std::size_t from, std::size_t n) {
  return {z.begin() + static_cast<long>(from), z.begin() + static_cast<long>(from + n)};
}

TEST_F(RasterTest, ChunkWithoutAnAssemblyAnswersOne) {
  EXPECT_EQ(sendchunk(0, {1, 2}), 1);
  EXPECT_EQ(sendimage(fifty(), fiftyvalues), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(sendchunk(0, {1, 2}), 1);
}

TEST_F(RasterTest, ThreeChunksDrawTheImageIntoTheBitmap) {
  const header h = fifty();
  ASSERT_EQ(send(h), 0);
  const imagelayout g = *pending();
  ASSERT_EQ(g.bw, 201);
  ASSERT_EQ(g.bh, 151);
  std::vector<unsigned char> want(static_cast<std::size_t>(g.bw) * g.bh * 4);
  reference::resample(g, fiftyvalues.data(), grey.data(), 2, want.data());

  EXPECT_EQ(sendchunk(0, slice(fiftyvalues, 0, 1000)), 0);
  EXPECT_EQ(sendchunk(0, slice(fiftyvalues, 1000, 1000)), 0);
  EXPECT_NE(pending(), nullptr);
  EXPECT_EQ(pixel(0, 200, bitmapheight - 175), 0xFFFFFFFFu) << "nothing is drawn before the last chunk";
  EXPECT_EQ(sendchunk(0, slice(fiftyvalues, 2000, 500)), 0);
  EXPECT_EQ(pending(), nullptr);

  // Every bitmap pixel whose centre lies inside the rectangle shows the image pixel under its centre; centres
  // within a twentieth of a pixel of an image pixel's edge are skipped, since the rasteriser rounds there.
  const int top = bitmapheight - 250;
  int checked = 0;
  for (int y = top; y < top + 150; ++y)
    for (int x = 100; x < 300; ++x) {
      const double u = (x + 0.5 - 100) * 201 / 200;
      const double v = (y + 0.5 - top) * 151 / 150;
      if (u - std::floor(u) < 0.05 || u - std::floor(u) > 0.95 || v - std::floor(v) < 0.05 ||
          v - std::floor(v) > 0.95)
        continue;
      const auto p = at(want, g, static_cast<int>(u), static_cast<int>(v));
      const std::uint32_t argb =
          0xFF000000u | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
      ASSERT_EQ(pixel(0, x, y), argb) << x << "," << y;
      ++checked;
    }
  EXPECT_GT(checked, 20000);
  // The pixels around the rectangle keep their white.
  for (int x = 98; x < 302; ++x) {
    EXPECT_EQ(pixel(0, x, top - 1), 0xFFFFFFFFu) << x;
    EXPECT_EQ(pixel(0, x, top + 150), 0xFFFFFFFFu) << x;
  }
  for (int y = top; y < top + 150; ++y) {
    EXPECT_EQ(pixel(0, 99, y), 0xFFFFFFFFu) << y;
    EXPECT_EQ(pixel(0, 300, y), 0xFFFFFFFFu) << y;
  }
}

// Checks the whole bitmap of the slot after the image of g with pixels want was drawn on white: a pixel whose
// centre lies inside the plot rectangle shows the image pixel under its centre (centres within a twentieth of
// a pixel of an image pixel's edge are skipped, since the rasteriser rounds there); every other pixel is
// white. Answers the number of pixels compared with the image.
int checkdrawn(int slot, const imagelayout& g, const std::vector<unsigned char>& want) {
  const double w = g.xpmx - g.xpmn;
  const double h = g.ypmx - g.ypmn;
  const double x0 = g.xpmn;
  const double y0 = bitmapheight - (static_cast<double>(g.ypmn) + h);  // rows counted from the top
  gc[slot]->flush();
  int checked = 0;
  for (int y = 0; y < bitmapheight; ++y)
    for (int x = 0; x < bitmapwidth; ++x) {
      std::uint32_t got;
      std::memcpy(&got, gc[slot]->data() + static_cast<std::size_t>(y) * gc[slot]->stride() + 4 * x, 4);
      const double cx = x + 0.5 - x0;
      const double cy = y + 0.5 - y0;
      if (!(cx >= 0 && cx < w && cy >= 0 && cy < h)) {
        if (got != 0xFFFFFFFFu) {
          ADD_FAILURE() << "outside the rectangle at " << x << "," << y;
          return checked;
        }
        continue;
      }
      const double u = cx * g.bw / w;
      const double v = cy * g.bh / h;
      if (u - std::floor(u) < 0.05 || u - std::floor(u) > 0.95 || v - std::floor(v) < 0.05 ||
          v - std::floor(v) > 0.95)
        continue;
      const auto p = at(want, g, static_cast<int>(u), static_cast<int>(v));
      const std::uint32_t argb =
          0xFF000000u | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
      if (got != argb) {
        ADD_FAILURE() << "inside the rectangle at " << x << "," << y << ": " << std::hex << got << " for "
                      << argb;
        return checked;
      }
      ++checked;
    }
  return checked;
}

struct placecase {
  std::string name;
  std::array<float, 4> plot;  // also the data rectangle
  int least;                  // pixels at least compared with the image
};

TEST_F(RasterTest, ImagesLandWhereTheirRectangleCovers) {
  const std::vector<placecase> cases = {
      {"fractional edges", {100.3f, 100.6f, 200.7f, 150.2f}, 2500},
      {"narrower than a pixel", {10.2f, 10, 10.9f, 30}, 15},
      {"past every side of the bitmap", {-500, -300, 1500, 1000}, 300000},
      {"wider than the rasteriser's coordinates reach", {-40000.25f, 100, 40000, 110.5f}, 5000},
  };
  for (const auto& c : cases) {
    paintwhite(0);
    header h;
    h.iw = 7;
    h.ih = 5;
    h.plot = h.data = c.plot;
    ASSERT_EQ(send(h), 0) << c.name;
    const imagelayout g = *pending();
    const auto z = grid(7, 5, [](int col, int r) { return static_cast<float>(37 * col + 11 * r); });
    std::vector<unsigned char> want(static_cast<std::size_t>(g.bw) * g.bh * 4);
    reference::resample(g, z.data(), grey.data(), 2, want.data());
    ASSERT_EQ(sendchunk(0, z), 0) << c.name;
    EXPECT_GE(checkdrawn(0, g, want), c.least) << c.name;
  }
}

TEST_F(RasterTest, ImageIsUprightInTheBitmap) {
  // Values grow with the row, and row 0 lies at the bottom of the plot: the bottom of the image is darker.
  ASSERT_EQ(sendimage(fifty(), fiftyvalues), (std::vector<int>{0, 0, 0, 0}));
  const std::uint32_t low = pixel(0, 150, bitmapheight - 105) & 0xFF;
  const std::uint32_t high = pixel(0, 150, bitmapheight - 240) & 0xFF;
  EXPECT_LT(low, 40u);
  EXPECT_GT(high, 130u);
  // Left is darker than right.
  EXPECT_LT(pixel(0, 105, bitmapheight - 175) & 0xFF, pixel(0, 290, bitmapheight - 175) & 0xFF);
}

TEST_F(RasterTest, ExtraValuesAreDroppedAndNegativeCountsRefused) {
  ASSERT_EQ(sendimage(fifty(), fiftyvalues), (std::vector<int>{0, 0, 0, 0}));

  ASSERT_EQ(send(fifty()), 0);
  EXPECT_EQ(sendchunk(1, {}, -5), 1);
  EXPECT_NE(pending(), nullptr) << "a negative count leaves the assembly as it was";
  EXPECT_EQ(sendchunk(1, slice(fiftyvalues, 0, 2000)), 0);
  auto tail = slice(fiftyvalues, 2000, 500);
  tail.resize(1000, 255.0f);  // 500 values too many
  EXPECT_EQ(sendchunk(1, tail), 0);
  EXPECT_EQ(pending(), nullptr);
  EXPECT_EQ(snapshot(1), snapshot(0)) << "the same picture as from exact chunks";
}

TEST_F(RasterTest, CompletingChunkNamingNoWindowDropsTheImage) {
  const auto before = snapshot(0);
  for (const int slot : {3, 5, -2}) {
    ASSERT_EQ(send(fifty()), 0);
    EXPECT_EQ(sendchunk(slot, slice(fiftyvalues, 0, 2000)), 0)
        << slot << ": only the completing chunk's slot counts";
    EXPECT_EQ(sendchunk(slot, slice(fiftyvalues, 2000, 500)), -1) << slot;
    EXPECT_EQ(pending(), nullptr) << slot;
    EXPECT_EQ(sendchunk(0, {1}), 1) << slot;
  }
  EXPECT_EQ(snapshot(0), before);

  gc[0].reset();  // an open slot whose bitmap could not be made draws nothing
  EXPECT_EQ(sendimage(fifty(), fiftyvalues), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(RasterTest, SecondHeaderDropsTheFirstImage) {
  header first = fifty();
  first.plot = first.data = {400, 100, 600, 250};
  ASSERT_EQ(send(first), 0);
  ASSERT_EQ(sendchunk(0, std::vector<float>(2000, 0.0f)), 0);
  EXPECT_EQ(sendimage(fifty(), fiftyvalues), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(0, 500, bitmapheight - 175), 0xFFFFFFFFu);
  EXPECT_NE(pixel(0, 200, bitmapheight - 175), 0xFFFFFFFFu);
}

TEST_F(RasterTest, HeaderSlotScalesAndCompletingSlotReceives) {
  views[1].setSx(scale / 2);
  views[1].setSy(scale / 2);
  header h = fifty();
  ASSERT_EQ(send(h), 0);
  EXPECT_EQ(pending()->bw, 201) << "scaled by slot 0's view";
  const auto slot0 = snapshot(0);
  EXPECT_EQ(sendchunk(0, slice(fiftyvalues, 0, 2000)), 0);
  EXPECT_EQ(sendchunk(1, slice(fiftyvalues, 2000, 500)), 0);
  EXPECT_EQ(snapshot(0), slot0);
  EXPECT_NE(pixel(1, 200, bitmapheight - 175), 0xFFFFFFFFu);
  EXPECT_EQ(pixel(1, 75, bitmapheight - 75), 0xFFFFFFFFu) << "not where slot 1's own scale would put it";
}

}  // namespace
