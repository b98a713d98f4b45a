// Long polylines stroked in bands of rows on the worker threads: the bitmap's bytes are those of one thread,
// whatever the number of threads, for walks and noise at every width and dash style.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixture.h"
#include "internal.h"
#include "workers.h"

namespace {

using drawingtest::bh;
using drawingtest::bw;

// One width a test, so that the widths run side by side.
class Bands : public drawingtest::slot, public ::testing::WithParamInterface<int> {};
class WideBands : public drawingtest::slot {};

struct polyline {
  std::string name;
  std::vector<float> x, y;  // pixels, y up
};

// A random walk over the bitmap and past its sides, with one point that is not a number; and uniform noise
// over the bitmap grown by a margin, whose long segments cross every band. Both are long enough to be
// stroked in bands.
std::vector<polyline> shapes() {
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::size_t n = drawing::bandedsegments + 1500;
  polyline walk{"walk", {}, {}};
  double x = bw / 2.0, y = bh / 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    x += unit(rng) * 24.0 - 12.0;
    y += unit(rng) * 24.0 - 12.0;
    if (x < -30.0 || x > bw + 30.0) x = bw / 2.0;
    if (y < -30.0 || y > bh + 30.0) y = bh / 2.0;
    walk.x.push_back(static_cast<float>(x));
    walk.y.push_back(static_cast<float>(y));
  }
  walk.x[n / 3] = std::numeric_limits<float>::quiet_NaN();
  polyline noise{"noise", {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    noise.x.push_back(static_cast<float>(unit(rng) * (bw + 100.0) - 50.0));
    noise.y.push_back(static_cast<float>(unit(rng) * (bh + 100.0) - 50.0));
  }
  return {walk, noise};
}

TEST_P(Bands, EveryThreadCountPaintsTheBytesOfOne) {
  const int width = GetParam();
  const int initial = workers::size();
  // Two colours, so that the second record's blends land on the first one's partly covered pixels.
  const float planes[6] = {0.8f, 0.1f, 0.3f, 0.6f, 0.4f, 0.9f};
  style(1, 1, 0, 2, planes);
  const std::vector<polyline> lines = shapes();
  for (int lstyle = 1; lstyle <= 6; ++lstyle) {
    std::vector<std::uint32_t> one;
    for (const int threads : {1, 2, 3, 4, 8}) {
      workers::resize(threads);
      paintwhite();
      for (std::size_t k = 0; k < lines.size(); ++k) {
        const polyline& p = lines[k];
        dr(width, lstyle, static_cast<int>(k), p.x, p.y);
      }
      const std::vector<std::uint32_t> now = pixels();
      if (threads == 1) {
        one = now;
        std::size_t painted = 0;
        for (const std::uint32_t v : one) painted += v != drawingtest::white;
        ASSERT_GT(painted, one.size() / 10) << "width " << width << ", style " << lstyle;
        continue;
      }
      std::size_t differ = 0;
      std::size_t firstrow = 0;
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] == one[i]) continue;
        if (differ++ == 0) firstrow = i / bw;
      }
      EXPECT_EQ(differ, 0u) << "width " << width << ", style " << lstyle << ", " << threads
                            << " threads: first in row " << firstrow;
    }
  }
  workers::resize(initial);
}

INSTANTIATE_TEST_SUITE_P(Widths, Bands, ::testing::Values(1, 3, 10));

// Strokes wide enough to be split into bands however few their segments: each band moves the pieces that
// began above it to its top row at once, unless edges of a piece meet at one x there, and the bytes must be
// those of one thread all the same. Points far beside the bitmap and near it, in every dash style.
TEST_F(WideBands, FewSegmentsPaintTheBytesOfOneThread) {
  const int initial = workers::size();
  const float planes[6] = {0.8f, 0.1f, 0.3f, 0.6f, 0.4f, 0.9f};
  style(1, 1, 0, 2, planes);
  std::mt19937 rng(21);
  for (const float reach : {30000.0f, 1500.0f}) {
    std::uniform_real_distribution<float> far(-reach, reach);
    std::vector<float> x, y;
    for (int i = 0; i < 5; ++i) {
      x.push_back(far(rng));
      y.push_back(far(rng));
    }
    for (const int width : {200, 1000, 32767}) {
      for (int lstyle = 1; lstyle <= 6; ++lstyle) {
        std::vector<std::uint32_t> one;
        for (const int threads : {1, 3, 8}) {
          workers::resize(threads);
          paintwhite();
          dr(width, lstyle, 0, x, y);
          dr(width / 2, lstyle, 1, {x[1], x[3]}, {y[1], y[3]});
          const std::vector<std::uint32_t> now = pixels();
          if (threads == 1) {
            one = now;
            continue;
          }
          std::size_t differ = 0;
          for (std::size_t i = 0; i < now.size(); ++i) differ += now[i] != one[i];
          EXPECT_EQ(differ, 0u) << "points within " << reach << ", width " << width << ", style " << lstyle
                                << ", " << threads << " threads";
        }
      }
    }
  }
  workers::resize(initial);
}

}  // namespace
