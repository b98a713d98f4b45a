// The split of a request into bands of rows: the bands lie where the request's work is.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "requests.h"

namespace {

using drawingtest::bh;

// A stroke for the split, over points in pixels (y up).
drawing::stroke thin(const std::vector<drawing::point>& pts) {
  static constexpr drawing::dashstyle solid{0, nullptr};
  return {pts, &solid, 1.0, 0};
}

// The segments of thin polylines whose rows touch each band of edges, as the band passes over the others.
std::vector<double> touching(const std::vector<std::vector<drawing::point>>& lines,
                             const std::vector<int>& e) {
  std::vector<double> counts(e.size() - 1, 0.0);
  for (const auto& pts : lines) {
    for (std::size_t i = 1; i < pts.size(); ++i) {
      const double top = bh - std::max(pts[i - 1].y, pts[i].y) - 2.5;
      const double bottom = bh - std::min(pts[i - 1].y, pts[i].y) + 2.5;
      for (std::size_t b = 0; b + 1 < e.size(); ++b) counts[b] += bottom >= e[b] && top <= e[b + 1];
    }
  }
  return counts;
}

TEST(Split, BandsFollowTheWork) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<drawing::point> strip, noise;
  double y = 300.0;
  for (int i = 0; i < 5000; ++i) {
    y = std::clamp(y + unit(rng) * 4.0 - 2.0, 280.0, 320.0);
    strip.push_back({i * 0.15, y});
    noise.push_back({i * 0.15, unit(rng) * bh});
  }
  const std::vector<drawing::stroke> walk{thin(strip)}, cross{thin(noise)}, none;
  drawing::bandplan plan;
  for (const int most : {1, 2, 8, 15}) {
    for (const auto* strokes : {&walk, &cross, &none}) {
      drawing::splitbands(*strokes, bh, most, plan);
      const std::vector<int>& e = plan.edges;
      ASSERT_GE(e.size(), 2u);
      EXPECT_LE(e.size(), static_cast<std::size_t>(most) + 1);
      EXPECT_EQ(e.front(), 0);
      EXPECT_EQ(e.back(), bh);
      for (std::size_t k = 1; k < e.size(); ++k) EXPECT_LT(e[k - 1], e[k]) << "band " << k;
      if (strokes == &none) {
        EXPECT_EQ(e.size(), 2u);
      }
    }
  }
  // A walk's bands share out the rows it covers (280 to 320, grown by the stroke's reach), not the bitmap's.
  drawing::splitbands(walk, bh, 8, plan);
  ASSERT_EQ(plan.edges.size(), 9u);
  for (std::size_t k = 1; k + 1 < plan.edges.size(); ++k) {
    EXPECT_GE(plan.edges[k], bh - 320 - 3) << "edge " << k;
    EXPECT_LE(plan.edges[k], bh - 280 + 3) << "edge " << k;
  }
  // A band brings the pieces that began above it to its top in one step rather than converting their rows
  // again, so noise's work lies where its segments are: a segment between two random heights covers the
  // middle rows more often than the top and bottom ones, and noise's middle band is shorter than its first
  // and its last.
  drawing::splitbands(cross, bh, 15, plan);
  const std::vector<int> e = plan.edges;
  ASSERT_GE(e.size(), 4u);
  const std::size_t mid = (e.size() - 1) / 2;
  EXPECT_LT(e[mid + 1] - e[mid], e[1] - e[0]);
  EXPECT_LT(e[mid + 1] - e[mid], e[e.size() - 1] - e[e.size() - 2]);
  // The walk's few rows go to most of 15 threads. Rows are whole, so a band or two may be left out where
  // the others reach the same largest work without them.
  drawing::splitbands(walk, bh, 15, plan);
  EXPECT_GE(plan.edges.size(), 12u);
}

// A request of many segments is weighed from a sample of them, spread over all its strokes: the bands still
// share out the work that every segment brings. Walks in two strips of rows, one with four times the
// segments of the other in many short strokes, and each band's segments counted one by one.
TEST(Split, ASampledRequestSharesOutItsSegments) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<drawing::point>> lines;
  for (const auto& [low, high, count, length] :
       {std::tuple{100.0, 200.0, 8, 10000}, {500.0, 700.0, 1000, 19}}) {
    double y = (low + high) / 2.0;
    for (int l = 0; l < count; ++l) {
      lines.emplace_back();
      for (int i = 0; i < length; ++i) {
        y = std::clamp(y + unit(rng) * 4.0 - 2.0, low, high);
        lines.back().push_back({i * 0.1, y});
      }
    }
  }
  std::vector<drawing::stroke> strokes;
  for (const auto& pts : lines) strokes.push_back(thin(pts));
  drawing::bandplan plan;
  drawing::splitbands(strokes, bh, 8, plan);
  const std::vector<int>& e = plan.edges;
  ASSERT_EQ(e.size(), 9u);
  const std::vector<double> counts = touching(lines, e);
  const double mean = std::accumulate(counts.begin(), counts.end(), 0.0) / static_cast<double>(counts.size());
  for (std::size_t b = 0; b < counts.size(); ++b)
    EXPECT_NEAR(counts[b], mean, 0.25 * mean) << "band " << b << ", rows " << e[b] << " to " << e[b + 1];
}

// The reading threads weigh a request's segments in parts, each part's into storage of its own left as the
// last request left it, and the parts' tallies added up must be the tally of the whole request: every
// segment of one of every stride weighed once, in the part that holds its second point, and only the rows
// the part reached cleared and written. Points of walks in three strips of rows, in polylines of several
// lengths, two points among them, cut into parts at polyline ends and inside polylines, with a point that is
// not a number.
TEST(Split, WeighingInPartsGivesTheTallyOfTheWhole) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<drawing::point> all;
  std::vector<std::size_t> firsts;
  double y = 300.0;
  for (const int length : {700, 2, 1500, 3, 4000, 900, 2}) {
    firsts.push_back(all.size());
    for (int i = 0; i < length; ++i) {
      y = std::clamp(y + unit(rng) * 8.0 - 4.0, 40.0, 560.0);
      all.push_back({i * 0.1, y});
    }
  }
  all[1700].y = NAN;
  firsts.push_back(all.size());
  std::vector<std::vector<drawing::point>> lines;
  for (std::size_t k = 0; k + 1 < firsts.size(); ++k)
    lines.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(firsts[k]),
                       all.begin() + static_cast<std::ptrdiff_t>(firsts[k + 1]));
  std::vector<drawing::stroke> strokes;
  for (const auto& pts : lines) strokes.push_back(thin(pts));
  std::size_t segments = 0;
  for (const auto& s : strokes) segments += s.pts.size() - 1;
  for (const std::size_t stride : {std::size_t{1}, std::size_t{3}, drawing::weighstride(segments)}) {
    drawing::bandplan whole;
    whole.tally.assign(bh + 1, {});
    drawing::tallyrows t{whole.tally.data(), 0, bh};
    std::size_t base = 0;
    for (const auto& s : strokes) {
      drawing::weighsegments(s.pts, 1, s.pts.size(), base, stride, s.linewidth, bh, t);
      base += s.pts.size() - 1;
    }
    for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{0, all.size()},
                                                 {0, 700, 702, 2202, all.size()},
                                                 {0, 333, 1000, 1001, 1700, 1701, 4100, 7000, all.size()}}) {
      std::vector<drawing::rowtally> sum(bh + 1, drawing::rowtally{});
      std::vector<drawing::rowtally> own(bh + 1);
      for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
        std::fill(own.begin(), own.end(), drawing::rowtally{12345, -6789, 42});
        drawing::tallyrows part{own.data(), 1, 0};
        std::size_t partbase = 0;
        for (std::size_t k = 0; k < strokes.size(); ++k) {
          const std::size_t from = std::max(cuts[c], firsts[k]), to = std::min(cuts[c + 1], firsts[k + 1]);
          if (from < to) {
            const drawing::point before = from > firsts[k] ? all[from - 1] : drawing::point{};
            drawing::weighpart(strokes[k], before, from - firsts[k], to - firsts[k], partbase, stride, bh,
                               part);
          }
          partbase += strokes[k].pts.size() - 1;
        }
        for (int r = part.lo; r <= part.hi; ++r) {
          sum[r].covered += own[r].covered;
          sum[r].started += own[r].started;
          sum[r].ended += own[r].ended;
        }
      }
      for (int r = 0; r <= bh; ++r) {
        ASSERT_EQ(sum[r].covered, whole.tally[r].covered) << "row " << r << ", stride " << stride;
        ASSERT_EQ(sum[r].started, whole.tally[r].started) << "row " << r << ", stride " << stride;
        ASSERT_EQ(sum[r].ended, whole.tally[r].ended) << "row " << r << ", stride " << stride;
      }
    }
    // The split of what was weighed is that of the strokes themselves.
    drawing::bandplan direct;
    drawing::splitbands(strokes, bh, 8, direct);
    if (stride == drawing::weighstride(segments)) {
      drawing::splitweighed(bh, 8, whole);
      EXPECT_EQ(whole.edges, direct.edges);
    }
  }
}

}  // namespace
