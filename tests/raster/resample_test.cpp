// The pixel buffer: bilinear resampling through the ramp against the reference, on every number of threads.

#include "fixture.h"

namespace rastertest {
namespace {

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

}  // namespace
}  // namespace rastertest
