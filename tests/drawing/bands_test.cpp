// Long polylines stroked in bands of rows on the worker threads: the bitmap's bytes are those of one thread,
// whatever the number of threads, for walks and noise at every width and dash style.

#include <gtest/gtest.h>

#include <algorithm>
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

struct polyline {
  std::string name;
  std::vector<float> x, y;  // pixels, y up
};

// A random walk over the bitmap and past its sides, with one point that is not a number; uniform noise over
// the bitmap grown by a margin, whose long segments cross every band; and a walk of long steps inside the
// bitmap. All are long enough to be stroked in bands.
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
  // A walk of long steps that stays inside the bitmap, so that its dashed segments too are stroked by
  // stepping from row to row, from wherever a band begins.
  polyline strides{"strides", {}, {}};
  x = bw / 2.0;
  y = bh / 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    x = std::clamp(x + unit(rng) * 600.0 - 300.0, 20.0, bw - 20.0);
    y = std::clamp(y + unit(rng) * 600.0 - 300.0, 20.0, bh - 20.0);
    strides.x.push_back(static_cast<float>(x));
    strides.y.push_back(static_cast<float>(y));
  }
  return {walk, noise, strides};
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

}  // namespace
