// The pen and the pixels it paints: dash styles, widths, the colour table and colour indexes, the scale from
// plot units to pixels, short records, closed slots and coordinates the drawing library cannot hold.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "fixture.h"
#include "workers.h"

namespace {

// How many times slower the sanitizers' build runs this code than the release build, for the time limit of
// the wide zig-zag below, which only catches runs far slower than either.
#if defined(__SANITIZE_ADDRESS__)
constexpr double sanitizerslowdown = 10.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr double sanitizerslowdown = 10.0;
#else
constexpr double sanitizerslowdown = 1.0;
#endif
#else
constexpr double sanitizerslowdown = 1.0;
#endif

using drawingtest::bh;
using drawingtest::bw;
using drawingtest::white;

class Pen : public drawingtest::slot {
 protected:
  // Row y from column x0 for n columns: '#' for a pixel painted in full, '.' for white, '?' for anything
  // else.
  static std::string row(int y, int x0, int n) {
    std::string s;
    for (int x = x0; x < x0 + n; ++x) {
      const std::uint32_t p = pixel(x, y);
      s += p == white ? '.' : (p == 0xff000000u ? '#' : '?');
    }
    return s;
  }
};

// Must stay the first test: the pen starts with no colour table, so what a dr record paints before any st is
// black. (Each test runs in a process of its own under ctest; run in one process, this one still comes
// first.)
TEST_F(Pen, WithoutATableLinesAndPolygonsAreOpaqueBlack) {
  dr(1, 1, 3, {10, 60}, {100.5f, 100.5f});
  fi(2, {10, 20, 20, 10}, {200, 200, 210, 210});
  EXPECT_EQ(pixel(30, 100), 0xff000000u);
  EXPECT_EQ(pixel(15, 205), 0xff000000u);
  EXPECT_EQ(pixel(30, 102), white);
}

TEST_F(Pen, DashStylesAreClampedToTheTable) {
  st(1, 0, 0, {{0, 0, 0}});
  const struct {
    int lstyle;
    const char* pattern;
  } cases[] = {
      {-5, "######################"},   {0, "######################"}, {1, "######################"},
      {2, "###.###.###.###.###.##"},    {3, "###....###.###....###."}, {4, "####....####....####.."},
      {5, "###....###.###.###...."},    {6, "####.......####......."}, {7, "####.......####......."},
      {1000, "####.......####......."},
  };
  for (const auto& c : cases) {
    paintwhite();
    dr(1, c.lstyle, 0, {10, 32}, {100.5f, 100.5f});
    EXPECT_EQ(row(100, 9, 24), std::string(".") + c.pattern + ".") << "style " << c.lstyle;
  }
}

TEST_F(Pen, TheDashStartsAfreshAtEverySegment) {
  st(1, 0, 0, {{0, 0, 0}});
  // Style 4 paints 4 and skips 4; each 6-pixel segment shows its own first 4 pixels.
  dr(1, 4, 0, {10, 16, 22}, {100.5f, 100.5f, 100.5f});
  EXPECT_EQ(row(100, 10, 12), "####..####..");
  // Segments shorter than the first painted length come out solid.
  paintwhite();
  dr(1, 6, 0, {10, 13, 16, 19, 22}, {100.5f, 100.5f, 100.5f, 100.5f, 100.5f});
  EXPECT_EQ(row(100, 10, 12), "############");
}

TEST_F(Pen, WidthsZeroAndNegativeDrawOnePixel) {
  st(1, 0, 0, {{0, 0, 0}});
  const struct {
    int lwidth;
    int rows;  // rows painted in full around the line at y = 100.5
  } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {3, 3}, {5, 5}};
  for (const auto& c : cases) {
    paintwhite();
    dr(c.lwidth, 1, 0, {10, 60}, {100.5f, 100.5f});
    int painted = 0;
    for (int y = 90; y < 111; ++y) painted += pixel(30, y) == 0xff000000u;
    EXPECT_EQ(painted, c.rows) << "width " << c.lwidth;
    EXPECT_EQ(pixel(30, 100), 0xff000000u) << "width " << c.lwidth;
    EXPECT_EQ(pixel(30, 100 + c.rows / 2 + 1), white) << "width " << c.lwidth;
  }
}

TEST_F(Pen, PaletteGrowsOnlyWhenLargerAndSmallerOnesOverwriteItsStart) {
  // Colour i of a palette is (r, g, b) with distinct bytes; a polygon of each index shows which entry it
  // used.
  auto palette = [](int n, float base) {
    std::vector<std::vector<float>> colours;
    for (int i = 0; i < n; ++i) colours.push_back({base, static_cast<float>(i) / 16.0f, 1.0f - base});
    return colours;
  };
  auto colourof = [](float r, int i, float b) {
    auto byte = [](double v) { return static_cast<std::uint32_t>(v * 65535.0 + 0.5) >> 8; };
    return 0xff000000u | byte(r) << 16 | byte(i / 16.0) << 8 | byte(b);
  };
  auto paintedwith = [&](int index) {
    paintwhite();
    fi(index, {10, 20, 20, 10}, {10, 10, 20, 20});
    return pixel(15, 15);
  };

  st(1, 0, 0, palette(10, 0.25f));
  st(1, 0, 0, palette(3, 0.75f));  // a smaller palette: entries 0..2 change, 3..9 keep their colours
  EXPECT_EQ(paintedwith(1), colourof(0.75f, 1, 0.25f));
  EXPECT_EQ(paintedwith(7), colourof(0.25f, 7, 0.75f));
  EXPECT_EQ(paintedwith(9), colourof(0.25f, 9, 0.75f));
  EXPECT_EQ(paintedwith(10), colourof(0.75f, 0, 0.25f));  // beyond the capacity of 10: entry 0

  style(3, 2, 4, 0, nullptr);  // a dr record's pen: the table stays as it is
  EXPECT_EQ(paintedwith(7), colourof(0.25f, 7, 0.75f));

  st(1, 0, 0, palette(12, 0.5f));  // a larger palette replaces the table: all 12 from the new planes
  for (int i : {0, 5, 9, 11}) EXPECT_EQ(paintedwith(i), colourof(0.5f, i, 0.5f)) << "index " << i;
}

TEST_F(Pen, ColourIndexesOutsideTheTableFallBackToEntryZero) {
  // A table of 64 entries, more than any other test loads, so that its capacity is 64 here whatever ran
  // before: entry 0 red, the last yellow, the others blue.
  std::vector<std::vector<float>> colours(64, {0, 0, 1});
  colours[0] = {1, 0, 0};
  colours[63] = {1, 1, 0};
  st(1, 0, 0, colours);
  const struct {
    int index;
    std::uint32_t colour;
  } cases[] = {{0, 0xffff0000u},  {63, 0xffffff00u}, {1, 0xff0000ffu},
               {64, 0xffff0000u}, {-1, 0xffff0000u}, {32767, 0xffff0000u}};
  for (const auto& c : cases) {
    paintwhite();
    dr(3, 1, c.index, {10, 60}, {100.5f, 100.5f});
    EXPECT_EQ(pixel(30, 100), c.colour) << "index " << c.index;
  }
}

TEST_F(Pen, IntensitiesOutsideZeroToOneAreBroughtIntoRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  st(1, 0, 0, {{nan, 2.0f, -1.0f}});
  fi(0, {10, 20, 20, 10}, {10, 10, 20, 20});
  EXPECT_EQ(pixel(15, 15), 0xff00ff00u);
}

TEST_F(Pen, PlotUnitsScaleByTheViewWidth) {
  st(1, 0, 0, {{0, 0, 0}});
  // The corners of pixel (400, 200), counted from the lower left, in plot units of an 800-wide window.
  const float x0 = 0.5f, y0 = 0.25f, d = 1.0f / 800.0f;
  const float x[] = {x0, x0 + d, x0 + d, x0};
  const float y[] = {y0, y0, y0 + d, y0 + d};
  linecolor = 0;
  pathop(true, 4, x, y);
  EXPECT_EQ(pixel(400, 200), 0xff000000u);
  for (auto [px, py] : {std::pair{399, 200}, {401, 200}, {400, 199}, {400, 201}}) {
    EXPECT_GE(pixel(px, py) & 0xff, 0xfeu) << px << "," << py;
  }
}

TEST_F(Pen, ShortRecordsDrawNothing) {
  st(1, 3, 0, {{0, 0, 0}});
  const std::vector<std::uint32_t> before = pixels();
  const float x[] = {0.1f, 0.5f}, y[] = {0.1f, 0.5f};
  const struct {
    bool fill;
    int npts;
    const float* x;
    const float* y;
  } cases[] = {
      {false, 0, nullptr, nullptr}, {false, 1, x, y}, {false, -4, x, y},
      {true, 0, nullptr, nullptr},  {true, 1, x, y},  {true, 2, x, y},
  };
  for (const auto& c : cases) {
    pathop(c.fill, c.npts, c.x, c.y);
    EXPECT_EQ(changed(before), 0) << (c.fill ? "polygon of " : "polyline of ") << c.npts;
  }
}

TEST_F(Pen, ASlotWithoutViewOrBitmapDrawsNothing) {
  st(1, 3, 0, {{0, 0, 0}});
  const std::vector<std::uint32_t> before = pixels();
  gv[0] = nullptr;
  dr(3, 1, 0, {10, 60}, {100, 100});
  fi(0, {10, 20, 20}, {10, 10, 20});
  EXPECT_EQ(changed(before), 0);

  gv[0] = &view;
  std::unique_ptr<platform::bitmap> kept = std::move(gc[0]);
  dr(3, 1, 0, {10, 60}, {100, 100});
  fi(0, {10, 20, 20}, {10, 10, 20});
  gc[0] = std::move(kept);
  EXPECT_EQ(changed(before), 0);
}

// Coordinates that are not numbers, infinite, or too large for the rasteriser, at one point or at two points
// in a row (a segment far away but short), each followed by a record that must still draw.
TEST_F(Pen, BadCoordinatesLeaveTheSlotAbleToDraw) {
  st(1, 1, 0, {{0, 0, 0}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float bad[] = {nan, inf, -inf, 1e30f, -1e30f, 3e38f};
  int next = 20;
  for (const float b : bad) {
    for (const bool fill : {false, true}) {
      for (int axis = 0; axis < 4; ++axis) {
        std::vector<float> x = {0.1f, 0.3f, 0.2f}, y = {0.1f, 0.1f, 0.3f};
        std::vector<float>& moved = axis % 2 == 0 ? x : y;
        std::vector<float>& other = axis % 2 == 0 ? y : x;
        moved[1] = b;
        if (axis >= 2) {
          moved[2] = b;
          other[2] = other[1];
        }
        linecolor = 0;
        style(1, 3, 0, 0, nullptr);
        pathop(fill, 3, x.data(), y.data());
        ASSERT_EQ(cairo_status(gc[0]->context()), CAIRO_STATUS_SUCCESS) << b;
        // The next record draws where it should.
        const float yy = static_cast<float>(next) + 0.5f;
        dr(1, 1, 0, {700, 780}, {yy, yy});
        EXPECT_EQ(pixel(740, next), 0xff000000u) << b << (fill ? " fill" : " stroke") << " axis " << axis;
        next += 3;
      }
    }
  }
}

TEST_F(Pen, HugeFinitePolygonsAreClippedToTheirVisiblePart) {
  st(1, 1, 0, {{0, 0, 0}});
  // A strip from y = 80 to y = 400 pixels from x = 80 out to 8e32 pixels: the whole band is painted.
  const float x[] = {0.1f, 1e30f, 0.1f};
  const float y[] = {0.1f, 0.1f, 0.5f};
  linecolor = 0;
  pathop(true, 3, x, y);
  EXPECT_EQ(pixel(400, 200), 0xff000000u);
  EXPECT_EQ(pixel(799, 100), 0xff000000u);
  EXPECT_EQ(pixel(400, 60), white);
  EXPECT_EQ(pixel(40, 200), white);
}

TEST_F(Pen, DashesOnAVeryLongSegmentKeepTheirPhaseAndFinishQuickly) {
  st(1, 1, 0, {{0, 0, 0}});
  // From x = -8e9 pixels to +8e9: the pattern (4 on, 7 off) began at -8e9, so at pixel column c it is at
  // (c + 8e9) mod 11.
  const float x[] = {-1e7f, 1e7f};
  const float y[] = {100.5f / bw, 100.5f / bw};
  style(6, 1, 0, 0, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pathop(false, 2, x, y);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(seconds, 0.5);
  int mismatched = 0;
  for (int c = 0; c < bw; ++c) {
    const long long phase = (c + 8000000000ll) % 11;
    const bool on = phase < 4;
    const std::uint32_t p = pixel(c, 100);
    // Columns at a dash boundary may be partly covered, as the phase is computed in double precision.
    if (p != white && p != 0xff000000u) continue;
    mismatched += (p == 0xff000000u) != on;
  }
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(pixel(5, 100), (8000000005ll % 11) < 4 ? 0xff000000u : white);
}

TEST_F(Pen, ARecordOfManyVeryLongDashedSegmentsFinishesQuickly) {
  st(1, 1, 0, {{0, 0, 0}});
  // 2000 segments zigzagging between x = -1e7 and 1e7 across the bitmap, in the densest pattern.
  std::vector<float> x, y;
  for (int i = 0; i < 2001; ++i) {
    x.push_back(i % 2 == 0 ? -1e7f : 1e7f);
    y.push_back(static_cast<float>(50 + (i * 37) % 500) / bw);
  }
  style(2, 3, 0, 0, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pathop(false, static_cast<int>(x.size()), x.data(), y.data());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(cairo_status(gc[0]->context()), CAIRO_STATUS_SUCCESS);
}

// A polyline as wide as the pen goes, in the densest pattern, zig-zagging tens of thousands of pixels outside
// the bitmap: every segment's pattern has thousands of pieces beside the bitmap, which once were converted
// row by row and took 0.4 s each here (24 s for the whole), now about a thirtieth of that; the limit only
// catches a return to the former.
TEST_F(Pen, AWideDashedZigZagFarOutsideFinishesQuickly) {
  st(1, 1, 0, {{0, 0, 0}});
  std::vector<float> x, y;
  for (int i = 0; i < 60; ++i) {
    x.push_back((i % 2 == 0 ? -20000.0f : 20800.0f) / bw);
    y.push_back(static_cast<float>(-20000 + (i * 7919) % 40600) / bw);
  }
  style(2, 32767, 0, 0, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pathop(false, static_cast<int>(x.size()), x.data(), y.data());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(seconds, 15.0 * sanitizerslowdown);
}

// A polyline of 2500 points far wider than the bitmap, dashed, between points a few thousand pixels around
// it: nearly every segment covers the bitmap but for the gaps between its dashes, and the last few cover it
// whole between them, so the thousands before show nothing and are not converted. Converting them all took
// 16 s here on one thread, now a third of a second; the limit only catches a return to the former.
TEST_F(Pen, AFarWiderPolylineConvertsOnlyTheSegmentsThatShow) {
  const int initial = workers::size();
  workers::resize(1);
  st(1, 1, 0, {{0, 0, 0}});
  std::vector<float> x, y;
  for (int i = 0; i < 2500; ++i) {
    x.push_back(static_cast<float>(-2000 + (i * 7919) % (bw + 4000)) / bw);
    y.push_back(static_cast<float>(-2000 + (i * 104729) % (bh + 4000)) / bw);
  }
  style(2, 32767, 0, 0, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pathop(false, static_cast<int>(x.size()), x.data(), y.data());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  workers::resize(initial);
  EXPECT_LT(seconds, 5.0 * sanitizerslowdown);
}

}  // namespace
