// The assembly of an image: the header's geometry and refusals, the chunks, and what lands in the bitmap. No
// X server is needed: the slots get bitmaps and views without windows.

#include "fixture.h"

namespace rastertest {
namespace {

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

// The scaled drawing runs in bands of bitmap rows on the worker threads; every band count must give the
// bitmap of one thread, whatever the scale, the rectangle's fractions and the sides it reaches past.
TEST_F(RasterTest, ScaledDrawingOnEveryThreadCountGivesTheBytesOfOne) {
  struct drawcase {
    std::string name;
    int iw, ih;                 // the grid
    std::array<float, 4> plot;  // also the data rectangle
  };
  const std::vector<drawcase> cases = {
      {"a small grid scaled up, fractional edges", 37, 29, {13.3f, 21.7f, 1001.9f, 740.2f}},
      {"a large grid scaled down", 1500, 1100, {100.5f, 50.25f, 411.75f, 700.5f}},
      {"past every side of the bitmap", 64, 48, {-300.6f, -200.2f, 1300.1f, 1000.9f}},
      {"rows that do not divide into the bands", 9, 997, {0.5f, 3.5f, 1020.5f, 50.5f}},
  };
  const int initial = workers::size();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0, 255);
  for (const auto& c : cases) {
    const auto z = grid(c.iw, c.ih, [&](int, int) { return unit(rng); });
    header h;
    h.iw = c.iw;
    h.ih = c.ih;
    h.plot = h.data = c.plot;
    std::vector<unsigned char> one;
    for (const int threads : {1, 2, 3, 4, 8}) {
      workers::resize(threads);
      paintwhite(0);
      ASSERT_EQ(sendimage(h, z), std::vector<int>(1 + (z.size() + 999) / 1000, 0)) << c.name;
      if (threads == 1)
        one = snapshot(0);
      else
        EXPECT_TRUE(snapshot(0) == one) << c.name << " at " << threads << " threads";
    }
    EXPECT_NE(one, std::vector<unsigned char>(one.size(), 0xFF)) << c.name << ": the image was drawn";
  }
  workers::resize(initial);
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
}  // namespace rastertest
