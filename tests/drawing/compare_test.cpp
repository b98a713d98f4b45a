// The server's strokes against the drawing library's own, one path per segment: the pictures may differ by
// at most one grey level in a channel, so that a change to the stroke converter cannot drift unseen.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>

#include "fixture.h"
#include "reference.h"
#include "workers.h"

namespace {

using drawingtest::bh;
using drawingtest::bw;

class Compare : public drawingtest::slot {
 protected:
  void SetUp() override {
    slot::SetUp();
    ref = platform::bitmap::create(bw, bh);
    ASSERT_NE(ref, nullptr);
    gcprep(ref->context());
    cairo_t* cr = ref->context();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }

  // Draws the polylines (points in pixels) both ways, each a request of its own, and returns how the
  // pictures differ.
  drawingref::difference draw(const std::vector<std::vector<float>>& xs,
                              const std::vector<std::vector<float>>& ys, int lwidth, int lstyle) {
    return drawboth(xs, ys, lwidth, lwidth, lstyle, false);
  }
  // The same with the polylines in one request and the first one firstwidth wide.
  drawingref::difference drawrequest(const std::vector<std::vector<float>>& xs,
                                     const std::vector<std::vector<float>>& ys, int firstwidth, int lwidth,
                                     int lstyle) {
    return drawboth(xs, ys, firstwidth, lwidth, lstyle, true);
  }
  // Where reference is false, only the server's picture is drawn.
  drawingref::difference drawboth(const std::vector<std::vector<float>>& xs,
                                  const std::vector<std::vector<float>>& ys, int firstwidth, int lwidth,
                                  int lstyle, bool onerequest, bool reference = true) {
    st(1, 0, 0, {{0.1f, 0.2f, 0.7f}, {0.9f, 0.5f, 0.0f}});
    std::vector<std::vector<float>> pxs(xs.size()), pys(ys.size());
    std::vector<pathrecord> records;
    for (std::size_t k = 0; k < xs.size(); ++k) {
      const int n = static_cast<int>(xs[k].size());
      std::vector<float>& px = pxs[k];
      std::vector<float>& py = pys[k];
      std::vector<float> rx(xs[k].size()), ry(ys[k].size());
      for (int i = 0; i < n; ++i) {
        px.push_back(xs[k][i] / bw);
        py.push_back(ys[k][i] / bw);
        // The same single-precision products that the server forms.
        rx[i] = static_cast<float>(bw) * px[i];
        ry[i] = static_cast<float>(bw) * py[i];
      }
      const int colour = static_cast<int>(k % 2);
      const int width = k == 0 ? firstwidth : lwidth;
      if (onerequest) {
        records.push_back({lstyle, width, colour, n, px.data(), py.data()});
      } else {
        style(lstyle, width, colour, 0, nullptr);
        pathop(false, n, px.data(), py.data());
      }
      if (reference) {
        drawingref::stroke(ref->context(), rx.data(), ry.data(), n, width, lstyle, colour ? 0.9 : 0.1,
                           colour ? 0.5 : 0.2, colour ? 0.0 : 0.7);
      }
    }
    if (onerequest) polylines(records.data(), static_cast<int>(records.size()));
    gc[0]->flush();
    ref->flush();
    return drawingref::compare(gc[0]->data(), ref->data(), bw, bh, gc[0]->stride());
  }

  // How the pictures differ pixel by pixel: specks past a butt end (see NoSpeckPastAButtEnd), left white here
  // and painted in a pen's colour at full strength by the library, and all other pixels that differ.
  struct mismatch {
    int specks = 0;
    int others = 0;
  };
  mismatch mismatches() const {
    // The two pen colours of draw, as pixels.
    const std::uint32_t pens[2] = {0xff1a33b3u, 0xffe68000u};
    mismatch m;
    for (int r = 0; r < bh; ++r) {
      for (int q = 0; q < bw; ++q) {
        std::uint32_t mine, theirs;
        std::memcpy(&mine, gc[0]->data() + static_cast<std::ptrdiff_t>(r) * gc[0]->stride() + 4 * q, 4);
        std::memcpy(&theirs, ref->data() + static_cast<std::ptrdiff_t>(r) * ref->stride() + 4 * q, 4);
        if (mine == theirs) continue;
        if (mine == drawingtest::white && (theirs == pens[0] || theirs == pens[1])) {
          ++m.specks;
        } else {
          ++m.others;
        }
      }
    }
    return m;
  }

  // Erases both pictures to white.
  void erase() {
    paintwhite();
    cairo_t* cr = ref->context();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }

  std::unique_ptr<platform::bitmap> ref;
};

struct strokecase {
  const char* name;
  int lwidth;
  int lstyle;
  double step;  // largest step of the walk in pixels
};

class Walks : public Compare, public ::testing::WithParamInterface<strokecase> {};

TEST_P(Walks, MatchTheLibraryWithinOneGreyLevel) {
  const strokecase& c = GetParam();
  std::mt19937 rng(12345);
  std::vector<std::vector<float>> xs(40), ys(40);
  for (std::size_t k = 0; k < xs.size(); ++k) drawingref::walk(rng, 200, bw, bh, c.step, xs[k], ys[k]);
  const drawingref::difference d = draw(xs, ys, c.lwidth, c.lstyle);
  std::printf("%s: largest channel difference %d, %lld pixels differ\n", c.name, d.maxchannel, d.pixels);
  EXPECT_LE(d.maxchannel, 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Strokes, Walks,
    ::testing::Values(strokecase{"Width1Solid", 1, 1, 10}, strokecase{"Width0Solid", 0, 1, 10},
                      strokecase{"Width3Solid", 3, 1, 10}, strokecase{"Width1Dashed", 1, 3, 10},
                      strokecase{"Width3Dashed", 3, 5, 10}, strokecase{"Width1Long", 1, 1, 400},
                      strokecase{"Width7LongDashed", 7, 6, 400}, strokecase{"Width2Short", 2, 2, 1.5}),
    [](const ::testing::TestParamInfo<strokecase>& p) { return std::string(p.param.name); });

TEST_F(Compare, AxisParallelAndDiagonalLinesMatch) {
  std::vector<std::vector<float>> xs, ys;
  for (int k = 0; k < 20; ++k) {
    const float o = 10.0f + 35.3f * static_cast<float>(k);
    xs.push_back({o, o, o + 100.25f, o + 100.25f, o, o + 100.25f});
    ys.push_back({20.5f + o / 2, 300.75f, 300.75f, 20.5f + o / 2, 20.5f + o / 2, 300.75f});
  }
  for (const int lwidth : {1, 4}) {
    for (const int lstyle : {1, 4}) {
      const drawingref::difference d = draw(xs, ys, lwidth, lstyle);
      EXPECT_LE(d.maxchannel, 1) << "width " << lwidth << " style " << lstyle;
    }
  }
}

// Single dashed segments where the library's dasher adds polygon edges that cover nothing but make the
// converter sample pixel rows it would otherwise convert whole, and so change the picture by several grey
// levels: a dash that rounds to no length, a dash that the pattern begins just at the segment's end (also
// past the edge of the bitmap), and pieces folded onto the bitmap's side whose edges pass each other within
// a row.
struct segmentcase {
  const char* what;
  int lwidth;
  int lstyle;
  float x0, y0, x1, y1;  // pixels, y up
};

TEST_F(Compare, DashedSegmentsMatchExactly) {
  const segmentcase cases[] = {
      {"dash of no length", 3, 3, 554.259277f, 527.355957f, 560.501831f, 524.184387f},
      {"dash of no length", 3, 3, 493.080597f, 273.673645f, 499.294006f, 276.903961f},
      {"dash begun at the end", 3, 3, 489.319946f, 422.546082f, 483.143433f, 425.84079f},
      {"dash begun at the end", 3, 3, 691.772522f, 350.67807f, 698.045593f, 353.782288f},
      {"dash begun at the end", 3, 3, 637.071472f, 336.226776f, 644.73584f, 328.33667f},
      {"dash begun at the end, off the right side", 7, 2, 775.68896f, 151.77066f, 814.9281f, 148.634323f},
      {"dash begun at the end, off the left side", 7, 2, 31.4511147f, 566.186829f, -11.6600056f, 560.181824f},
      {"pieces folded onto the left side", 7, 2, -3.55740595f, 511.175171f, 15.0400753f, 465.021301f},
      {"pieces folded onto the right side", 7, 2, 783.08435f, 277.828674f, 806.28162f, 327.138184f},
      {"pieces folded onto the right side", 7, 2, 787.64209f, 387.538177f, 843.62329f, 445.118073f},
  };
  for (const segmentcase& c : cases) {
    erase();
    const drawingref::difference d = draw({{c.x0, c.x1}}, {{c.y0, c.y1}}, c.lwidth, c.lstyle);
    EXPECT_EQ(d.maxchannel, 0) << c.what << ": (" << c.x0 << ", " << c.y0 << ") to (" << c.x1 << ", " << c.y1
                               << "), " << d.pixels << " pixels differ";
  }
}

// Short strokes take a converter of their own, up to 100 columns by 64 rows of extent; longer ones, and any
// that reach past the bitmap's side, the general one. Segments of every direction either side of those
// limits, solid and dashed, must give the library's picture either way.
TEST_F(Compare, StrokesEitherSideOfTheShortStrokeLimitsMatch) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(0.0f, 1.0f);
  for (const int lwidth : {1, 3, 10}) {
    for (const int lstyle : {1, 2, 6}) {
      std::vector<std::vector<float>> xs, ys;
      for (const float dx : {0.0f, 0.3f, 60.0f, 88.0f, 96.7f, 99.2f, 101.5f, 130.0f}) {
        for (const float dy : {0.0f, 0.4f, 40.0f, 55.0f, 61.6f, 63.3f, 66.0f, 90.0f}) {
          if (dx + dy == 0.0f) continue;
          for (const float sx : {1.0f, -1.0f}) {
            const float x0 = 150.0f + 500.0f * jitter(rng);
            const float y0 = 100.0f + 400.0f * jitter(rng);
            xs.push_back({x0, x0 + sx * dx});
            ys.push_back({y0, y0 + dy});
          }
        }
      }
      erase();
      const drawingref::difference d = draw(xs, ys, lwidth, lstyle);
      EXPECT_EQ(d.maxchannel, 0) << "width " << lwidth << " style " << lstyle << ": " << d.pixels
                                 << " pixels differ";
    }
  }
}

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

// Strokes far wider than the bitmap, dashed, between points far outside it. Of the many pieces such a
// segment's pattern has near the bitmap, most lie beside it and never reach it; they are not converted, but
// the rows where their edges, folded onto the bitmap's side, begin or end are still sampled, and an edge
// passing the side within a row still makes its row sampled, as in the library's picture.
TEST_F(Compare, WideDashedStrokesBetweenFarPointsMatchExactly) {
  for (const float reach : {30000.0f, 3000.0f}) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> far(-reach, reach);
    for (const int lwidth : {1000, 16000, 32767}) {
      for (const int lstyle : {1, 2, 3, 5, 6}) {
        std::vector<float> x, y;
        for (int i = 0; i < 4; ++i) {
          x.push_back(far(rng));
          y.push_back(far(rng));
        }
        erase();
        const drawingref::difference d = draw({x}, {y}, lwidth, lstyle);
        EXPECT_EQ(d.maxchannel, 0) << "points within " << reach << ", width " << lwidth << " style " << lstyle
                                   << ": " << d.pixels << " pixels differ";
      }
    }
  }
}

// Strokes 16000 and 32767 pixels wide in every dash style along polylines that zig-zag across the bitmap
// between points thousands of pixels beside it, mostly along the rows, mostly along the columns, or
// corner to corner, in one record or as records of two points each. Such a segment's pieces beside the
// bitmap through all of its rows are taken a run at a time, and the strokes are split into bands of rows
// on the worker threads; the picture must be the library's to the byte all the same.
TEST_F(Compare, HugeWidthsAlongFarZigZagsMatchExactly) {
  struct shape {
    const char* name;
    float x0, x1;  // x of the even and the odd points
    float ylo, yhi;
    bool across;  // the odd points' y at the far end from the even ones'
  };
  const shape shapes[] = {
      {"along the rows", -30000.0f, bw + 30000.0f, -15000.0f, bh + 15000.0f, false},
      {"corner to corner", -20000.0f, bw + 20000.0f, -20000.0f, bh + 20000.0f, true},
  };
  for (const shape& sh : shapes) {
    for (const bool transposed : {false, true}) {
      std::mt19937 rng(9);
      std::uniform_real_distribution<float> along(sh.ylo, sh.yhi);
      std::vector<float> x, y;
      for (int i = 0; i < 4; ++i) {
        const float a = i % 2 == 0 ? sh.x0 : sh.x1;
        const float b = sh.across ? ((i / 2) % 2 == 0) == (i % 2 == 0) ? sh.ylo : sh.yhi : along(rng);
        x.push_back(transposed ? b * bw / bh : a);
        y.push_back(transposed ? a * bh / bw : b);
      }
      for (const bool tworecords : {false, true}) {
        std::vector<std::vector<float>> xs, ys;
        if (tworecords) {
          for (std::size_t i = 1; i < x.size(); ++i) {
            xs.push_back({x[i - 1], x[i]});
            ys.push_back({y[i - 1], y[i]});
          }
        } else {
          xs.push_back(x);
          ys.push_back(y);
        }
        for (const int lwidth : {16000, 32767}) {
          for (int lstyle = 1; lstyle <= 6; ++lstyle) {
            erase();
            const drawingref::difference d = draw(xs, ys, lwidth, lstyle);
            EXPECT_EQ(d.maxchannel, 0)
                << sh.name << (transposed ? ", transposed" : "") << (tworecords ? ", two-point records" : "")
                << ", width " << lwidth << " style " << lstyle << ": " << d.pixels << " pixels differ";
          }
        }
      }
    }
  }
}

// The shapes of the slowest requests found for huge widths, cut down to a few segments each: diagonals far
// outside in two-point records, where the bitmap's rows are sampled all through; polylines nearly along the
// columns, through the bitmap and beside it, whose dashes are stripes a few rows high or, a little slanted,
// flat edges across many columns; a zig-zag and a polyline nearly along the rows that pass the bitmap a
// few thousand pixels away on either side; a walk inside; and far random points.
TEST_F(Compare, SlowestHugeWidthShapesMatchExactly) {
  struct shapecase {
    const char* what;
    int lwidth, lstyle;
    std::vector<float> x, y;  // pixels, y up
    bool tworecords;          // each segment a record of its own
  };
  const float r = bw, t = bh;
  const shapecase cases[] = {
      {"diagonals far outside",
       32767,
       2,
       {-30000, r + 30000, -30040, r + 30030},
       {-30000, t + 30000, t + 29950, -29980},
       true},
      {"nearly along the columns, through",
       16000,
       2,
       {-9000, r + 9000, 350},
       {-20000, t + 20000, -20000},
       false},
      {"nearly along the columns, beside",
       16000,
       2,
       {-9100, -8700, -9300},
       {-20000, t + 20000, -20000},
       false},
      {"zig-zag a few thousand beside",
       16000,
       5,
       {-2000, r + 2000, -2000, r + 2000},
       {-1500, t + 1800, 300, -1700},
       false},
      {"nearly along the rows", 16000, 4, {-2000, r + 2000, -2000}, {150, 480, t + 900}, false},
      {"walk inside", 1000, 2, {100, 400, 250, 700}, {50, 500, 300, 100}, false},
      {"far random points", 16000, 3, {-1500, r + 1200, 300, -900}, {t + 1700, -1300, t + 400, 200}, false},
  };
  for (const shapecase& c : cases) {
    std::vector<std::vector<float>> xs, ys;
    if (c.tworecords) {
      for (std::size_t i = 0; i + 1 < c.x.size(); i += 2) {
        xs.push_back({c.x[i], c.x[i + 1]});
        ys.push_back({c.y[i], c.y[i + 1]});
      }
    } else {
      xs.push_back(c.x);
      ys.push_back(c.y);
    }
    erase();
    const drawingref::difference d = draw(xs, ys, c.lwidth, c.lstyle);
    EXPECT_EQ(d.maxchannel, 0) << c.what << ": " << d.pixels << " pixels differ";
  }
}

// Polylines that go back and forth along one line through the bitmap, between points beside it, as one
// record: what one segment's dashes leave uncovered the others leave too, so every segment is converted in
// every row, and the rows' order checks are taken a stretch of rows at a time; the stretches end where an
// edge comes to a side of the bitmap and is folded onto it, and an edge a fraction of a pixel from another
// or from a side has its rows checked one by one. Nearly along the rows, steep, and corner to corner,
// exactly along the line and with every point a little off it; at one thread and in bands. The picture
// must be the library's to the byte.
TEST_F(Compare, BackAndForthAlongOneLineMatchesExactly) {
  struct shape {
    const char* what;
    float far;     // how far beside the bitmap the points lie
    float rise;    // how far the line rises across them
    float jitter;  // how far off the line each point may lie
  };
  const shape shapes[] = {
      {"nearly along the rows", 2000.0f, 700.0f, 0.0f},
      {"steep", 2000.0f, 9000.0f, 0.0f},
      {"steep, jittered", 2000.0f, 9000.0f, 0.2f},
      {"corner to corner", 3000.0f, 3000.0f * bh / bw, 0.0f},
  };
  const int initial = workers::size();
  for (const shape& sh : shapes) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> off(-sh.jitter, sh.jitter);
    std::vector<std::vector<float>> xs(1), ys(1);
    for (int i = 0; i < 7; ++i) {
      const bool left = i % 2 == 0;
      xs[0].push_back((left ? -sh.far : bw + sh.far) + off(rng));
      ys[0].push_back(bh / 2.0f + (left ? -sh.rise : sh.rise) / 2 + off(rng));
    }
    for (const int lwidth : {32767}) {
      for (int lstyle = 2; lstyle <= 6; ++lstyle) {
        for (const int threads : {1, initial}) {
          workers::resize(threads);
          erase();
          const drawingref::difference d = draw(xs, ys, lwidth, lstyle);
          EXPECT_EQ(d.maxchannel, 0) << sh.what << ", width " << lwidth << " style " << lstyle << ", "
                                     << threads << " threads: " << d.pixels << " pixels differ";
        }
      }
    }
  }
  workers::resize(initial);
}

// Segments that later, wider ones cover in part: where later segments cover every pixel of a row in full,
// an earlier segment is not converted there, and the picture must not show it, nor lose it where a later
// one misses a pixel by a fraction. A thin walk and then wide two-point records in two colours in turn, all
// in one request: butt ends and sides across the bitmap; sides of strokes far wider than the bitmap nearly
// along its rows, each a fraction of a pixel from a row's edge somewhere; dashes of such strokes nearly
// along the columns, stripes nearly along the rows; dashes between points near the bitmap and far beyond
// it (where the library's dasher keeps only the pieces near the bitmap). On one thread and in bands.
TEST_F(Compare, SegmentsUnderLaterWideOnesMatchExactly) {
  const float r = bw, t = bh;
  struct shapecase {
    const char* what;
    int lwidth;
    int segments;
    bool library;  // whether the picture is the library's to the byte, and not only that of one record at a
                   // time
    // The ends of segment k, pixels, y up, from a uniform draw u in 0..1.
    std::function<void(int k, const std::function<float()>& u, float& x0, float& y0, float& x1, float& y1)>
        ends;
  };
  const shapecase cases[] = {
      {"butt ends and sides inside", 300, 24, true,
       [&](int, const auto& u, float& x0, float& y0, float& x1, float& y1) {
         x0 = u() * (r + 200) - 100, y0 = u() * (t + 200) - 100;
         x1 = u() * (r + 200) - 100, y1 = u() * (t + 200) - 100;
       }},
      {"sides nearly along the rows", 32767, 16, true,
       [&](int k, const auto& u, float& x0, float& y0, float& x1, float& y1) {
         // The lower or the upper side within the bitmap, rising or falling a few pixels across it.
         const float side = (k % 2 == 0 ? 16383.5f : -16383.5f) + t * (0.2f + 0.6f * u());
         const float rise = 12.0f * u() - 6.0f;
         x0 = -4000, x1 = r + 4000;
         y0 = side - rise * 4000 / r, y1 = side + rise * (r + 4000) / r;
       }},
      {"dashes nearly along the columns", 16000, 16, true,
       [&](int, const auto& u, float& x0, float& y0, float& x1, float& y1) {
         x0 = r * u(), x1 = x0 + 16.0f * u() - 8.0f;
         y0 = -20000 + 100 * u(), y1 = t + 20000 + 100 * u();
       }},
      {"dashes between near points", 32767, 32, true,
       [&](int, const auto& u, float& x0, float& y0, float& x1, float& y1) {
         x0 = u() * (r + 5000) - 2500, y0 = u() * (t + 5000) - 2500;
         x1 = u() * (r + 5000) - 2500, y1 = u() * (t + 5000) - 2500;
       }},
      {"dashes nearly along the columns from far beyond", 16000, 16, false,
       [&](int, const auto& u, float& x0, float& y0, float& x1, float& y1) {
         x0 = r * u(), x1 = x0 + 16.0f * u() - 8.0f;
         y0 = -40000 - 100 * u(), y1 = t + 20000 + 100 * u();
       }},
      // Beyond 32768 pixels a segment is clipped first, and its pattern's phase where it enters counts; the
      // library's dasher, summing dash after dash from far away, strays from that phase by a little.
      {"dashes between far points", 16000, 32, false,
       [&](int, const auto& u, float& x0, float& y0, float& x1, float& y1) {
         x0 = u() * (r + 80000) - 40000, y0 = u() * (t + 80000) - 40000;
         x1 = u() * (r + 80000) - 40000, y1 = u() * (t + 80000) - 40000;
       }},
  };
  const int initial = workers::size();
  for (const shapecase& c : cases) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::function<float()> u = [&] { return unit(rng); };
    std::vector<std::vector<float>> xs(1), ys(1);
    drawingref::walk(rng, 400, r, t, 30.0, xs[0], ys[0]);
    for (int k = 0; k < c.segments; ++k) {
      float x0, y0, x1, y1;
      c.ends(k, u, x0, y0, x1, y1);
      xs.push_back({x0, x1});
      ys.push_back({y0, y1});
    }
    for (const int lstyle : {1, 2, 3, 5, 6}) {
      for (const int threads : {1, initial}) {
        workers::resize(threads);
        erase();
        const drawingref::difference d = drawrequest(xs, ys, 1, c.lwidth, lstyle);
        if (c.library) {
          EXPECT_EQ(d.maxchannel, 0) << c.what << ", style " << lstyle << ", " << threads
                                     << " threads: " << d.pixels << " pixels differ";
        }
        // Each record a request of its own hides nothing of the one before.
        const std::vector<std::uint32_t> together = pixels();
        erase();
        drawboth(xs, ys, 1, c.lwidth, lstyle, false, false);
        const std::vector<std::uint32_t> apart = pixels();
        std::size_t differ = 0;
        for (std::size_t i = 0; i < apart.size(); ++i) differ += apart[i] != together[i];
        EXPECT_EQ(differ, 0u) << c.what << ", style " << lstyle << ", " << threads
                              << " threads: one request against a request a record";
      }
    }
  }
  workers::resize(initial);
}

}  // namespace
