// Long strokes against the drawing library's own, one path per segment: steep, shallow, upright and flat
// strokes hundreds of pixels long, within the bitmap and past its sides, must give its picture exactly, but
// for the speck that it paints past a butt end.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "comparefixture.h"

namespace {

using drawingtest::bh;
using drawingtest::bw;
using drawingtest::Compare;

// Long strokes take a converter that steps each piece's two sides from row to row; a solid one that reaches
// past the bitmap's side has its edges clipped there, a dashed one goes to the general converter. Steep,
// shallow and diagonal strokes hundreds of pixels long, some of them axis-parallel, some crossing the
// bitmap's sides, must give the library's picture exactly.
TEST_F(Compare, LongStrokesMatchExactly) {
  struct longcase {
    const char* what;
    float dxmin, dxmax;  // the stroke's x extent, in pixels either way
    float dymin, dymax;  // and its y extent
    float reach;         // how far past the bitmap's sides the ends may lie
  };
  const longcase cases[] = {
      {"steep", 0.0f, 60.0f, 200.0f, 590.0f, 0.0f},
      {"shallow", 200.0f, 790.0f, 0.0f, 60.0f, 0.0f},
      {"diagonal", 150.0f, 600.0f, 150.0f, 590.0f, 0.0f},
      {"vertical", 0.0f, 0.0f, 100.0f, 590.0f, 0.0f},
      {"horizontal", 100.0f, 790.0f, 0.0f, 0.0f, 0.0f},
      {"steep, past the sides", 0.0f, 80.0f, 300.0f, 900.0f, 150.0f},
      {"shallow, past the sides", 300.0f, 1100.0f, 0.0f, 80.0f, 150.0f},
      {"diagonal, past the sides", 200.0f, 1000.0f, 200.0f, 900.0f, 150.0f},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const longcase& c : cases) {
    std::vector<std::vector<float>> xs, ys;
    for (int k = 0; k < 24; ++k) {
      const float dx = (c.dxmin + (c.dxmax - c.dxmin) * unit(rng)) * (unit(rng) < 0.5f ? -1.0f : 1.0f);
      const float dy = (c.dymin + (c.dymax - c.dymin) * unit(rng)) * (unit(rng) < 0.5f ? -1.0f : 1.0f);
      // The stroke's left and lower sides, so that it stays within reach of the bitmap.
      const float left = -c.reach + (bw + 2 * c.reach - std::abs(dx)) * unit(rng);
      const float low = -c.reach + (bh + 2 * c.reach - std::abs(dy)) * unit(rng);
      const float x0 = dx < 0 ? left - dx : left;
      const float y0 = dy < 0 ? low - dy : low;
      xs.push_back({x0, x0 + dx});
      ys.push_back({y0, y0 + dy});
    }
    for (const int lwidth : {1, 3, 10}) {
      for (const int lstyle : {1, 2, 3, 6}) {
        erase();
        draw(xs, ys, lwidth, lstyle);
        const mismatch m = mismatches();
        const int specks = m.specks;
        const int others = m.others;
        EXPECT_EQ(others, 0) << c.what << ", width " << lwidth << " style " << lstyle;
        EXPECT_LE(specks, 1) << c.what << ", width " << lwidth << " style " << lstyle;
      }
    }
  }
}

// A long stroke's side that leans by less than a grid step a row stands at one fixed-point position for many
// rows on end, and where both sides do, the rows between their steps have the same cells. Strokes upright or
// leaning by a few grid steps over hundreds of rows, some with their ends on whole pixel rows (so that their
// edges begin and end on row boundaries and their runs end there), some reaching past the bitmap's top and
// bottom or lying against its sides, and the same strokes turned nearly flat, must give the library's
// picture, solid and dashed, at widths 1, 3 and 10.
TEST_F(Compare, NearlyUprightAndFlatLongStrokesMatchExactly) {
  struct leancase {
    const char* what;
    float leanmin, leanmax;  // how far the stroke leans across, in pixels either way
    bool whole;              // ends on whole pixels (and a lean of whole grid steps)
    float reach;             // how far past the bitmap's ends the stroke may reach along it
    bool side;               // against the bitmap's sides
  };
  const leancase cases[] = {
      {"upright", 0.0f, 0.0f, false, 0.0f, false},
      {"upright, whole ends", 0.0f, 0.0f, true, 0.0f, false},
      {"leaning a few grid steps, whole ends", 1.0f / 256, 8.0f / 256, true, 0.0f, false},
      {"leaning under a hundredth", 0.0f, 0.01f, false, 0.0f, false},
      {"leaning up to half a pixel", 0.01f, 0.5f, false, 0.0f, false},
      {"leaning, past the ends", 0.0f, 0.05f, false, 120.0f, false},
      {"leaning, against the sides", 0.0f, 0.05f, false, 0.0f, true},
  };
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const leancase& c : cases) {
    for (const bool flat : {false, true}) {
      // Along the stroke and across it, in the bitmap's columns or rows.
      const float along = flat ? bw : bh;
      const float across = flat ? bh : bw;
      std::vector<std::vector<float>> xs, ys;
      for (int k = 0; k < 24; ++k) {
        float lean = c.leanmin + (c.leanmax - c.leanmin) * unit(rng);
        float length = (0.2f + 0.75f * unit(rng)) * (along + 2 * c.reach);
        float from = -c.reach + (along + 2 * c.reach - length) * unit(rng);
        float at = c.side ? (unit(rng) < 0.5f ? 3.0f * unit(rng) : across - 3.0f * unit(rng))
                          : 20.0f + (across - 40.0f) * unit(rng);
        if (c.whole) {
          lean = std::round(lean * 256) / 256;
          length = std::round(length);
          from = std::round(from);
          at = std::round(2 * at) / 2;
        }
        const bool back = unit(rng) < 0.5f;
        const float a0 = back ? from + length : from, a1 = back ? from : from + length;
        const float c1 = at + (unit(rng) < 0.5f ? lean : -lean);
        xs.push_back(flat ? std::vector<float>{a0, a1} : std::vector<float>{at, c1});
        ys.push_back(flat ? std::vector<float>{at, c1} : std::vector<float>{a0, a1});
      }
      for (const int lwidth : {1, 3, 10}) {
        for (const int lstyle : {1, 2, 3}) {
          erase();
          draw(xs, ys, lwidth, lstyle);
          const mismatch m = mismatches();
          EXPECT_EQ(m.others, 0) << c.what << (flat ? ", flat" : "") << ", width " << lwidth << " style "
                                 << lstyle;
          EXPECT_LE(m.specks, 1) << c.what << (flat ? ", flat" : "") << ", width " << lwidth << " style "
                                 << lstyle;
        }
      }
    }
  }
}

// A steep stroke's thin rows are painted several at once, each in eight pixels from its first column, where
// all of them lie within the stroke's extent and the bitmap; near the bitmap's sides some do not, and those
// rows are painted one by one. Steep strokes within a few pixels of either side, leaning either way by up
// to a pixel a row, some of them crossing a side, must give the library's picture.
TEST_F(Compare, SteepStrokesBesideTheBitmapsSidesMatchExactly) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const bool right : {false, true}) {
    std::vector<std::vector<float>> xs, ys;
    for (int k = 0; k < 24; ++k) {
      const float length = 100.0f + 600.0f * unit(rng);
      const float lean = length * (k < 12 ? 0.02f : 0.9f) * (unit(rng) - 0.5f);
      const float from = -2.0f + 14.0f * unit(rng);
      const float x0 = right ? bw - from : from;
      const float y0 = (bh - length) * unit(rng);
      xs.push_back({x0, x0 + lean});
      ys.push_back({y0, y0 + length});
    }
    for (const int lwidth : {1, 3, 10}) {
      erase();
      draw(xs, ys, lwidth, 1);
      const mismatch m = mismatches();
      EXPECT_EQ(m.others, 0) << (right ? "right" : "left") << ", width " << lwidth;
      EXPECT_LE(m.specks, 1) << (right ? "right" : "left") << ", width " << lwidth;
    }
  }
}

// Where a whole-row step leaves a pixel just past a butt end with a small negative coverage, the library
// wraps it round to nearly full alpha and paints a speck outside the stroke; the server leaves that pixel
// as it was, and the rest of the picture is the library's.
TEST_F(Compare, NoSpeckPastAButtEnd) {
  struct speckcase {
    int lwidth, lstyle;
    float x0, y0, x1, y1;  // pixels, y up
    int column, row;       // the pixel past the end, row counted from the bottom
  };
  const speckcase cases[] = {
      {3, 1, 766.98499f, 545.474976f, 733.33057f, 544.44989f, 767, 546},
      {10, 2, 115.841507f, 308.91925f, 103.117104f, 436.934387f, 112, 399},
  };
  for (const speckcase& c : cases) {
    erase();
    const drawingref::difference d = draw({{c.x0, c.x1}}, {{c.y0, c.y1}}, c.lwidth, c.lstyle);
    EXPECT_EQ(pixel(c.column, c.row), drawingtest::white) << "width " << c.lwidth;
    EXPECT_LE(d.pixels, 1) << "width " << c.lwidth;
  }
}

}  // namespace
