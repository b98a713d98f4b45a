// The server's strokes against the drawing library's own, one path per segment: the pictures may differ by
// at most one grey level in a channel, so that a change to the stroke converter cannot drift unseen.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "comparefixture.h"

namespace {

using drawingtest::bh;
using drawingtest::bw;
using drawingtest::Compare;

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

}  // namespace
