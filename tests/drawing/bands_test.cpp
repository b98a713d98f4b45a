// Long polylines and long requests stroked in bands of rows on the worker threads: the bitmap's bytes are
// those of one thread, whatever the number of threads, for walks and noise at every width and dash style;
// and the bands lie where the request's work is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fixture.h"
#include "requests.h"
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

// A random walk over the bitmap and past its sides, with one point that is not a number; uniform noise over
// the bitmap grown by a margin, whose long segments cross every band; a walk of long steps inside the
// bitmap; and noise over the height whose x rises slowly. All are long enough to be stroked in bands.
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
  // Noise as a plot of many points draws it: x rising by a hundredth of a pixel a point, so that each
  // segment is nearly upright and its rows, from wherever a band begins, come in runs of like rows.
  polyline plotted{"plotted noise", {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    plotted.x.push_back(static_cast<float>(100.0 + 0.01 * static_cast<double>(i)));
    plotted.y.push_back(static_cast<float>(unit(rng) * bh));
  }
  return {walk, noise, strides, plotted};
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

// Wide dashed strokes nearly along the columns, each dash a stripe a few rows high that slants across the
// bitmap or lies beside it, so that each band meets a few of a segment's dashes and passes the many that lie
// wholly above or below it: going down and going up (which orders a segment's pieces either way), steep
// and less steep, through the bitmap, beside either side and from corner to corner, each stroke in two
// records that cross. The bytes must be those of one thread.
TEST_F(WideBands, DashesWhollyAboveOrBelowABandPaintTheBytesOfOneThread) {
  const int initial = workers::size();
  const float planes[6] = {0.8f, 0.1f, 0.3f, 0.6f, 0.4f, 0.9f};
  style(1, 1, 0, 2, planes);
  struct line {
    const char* what;
    float x0, y0, x1, y1;  // pixels, y up
  };
  const line lines[] = {
      {"down through the bitmap", 300.0f, 900.0f, 420.0f, -300.0f},
      {"up through the bitmap", 380.0f, -250.0f, 330.0f, 850.0f},
      {"down beside the left side", -2000.0f, 1200.0f, -1900.0f, -600.0f},
      {"up beside the right side", 2900.0f, -500.0f, 2600.0f, 1100.0f},
      {"corner to corner", -200.0f, 800.0f, 1000.0f, -200.0f},
      {"steep, inside the bitmap", 350.0f, 560.0f, 450.0f, 40.0f},
  };
  for (const line& l : lines) {
    for (const int width : {200, 1000, 16000}) {
      for (const int lstyle : {2, 3, 6}) {
        std::vector<std::uint32_t> one;
        for (const int threads : {1, 3, 8}) {
          workers::resize(threads);
          paintwhite();
          dr(width, lstyle, 0, {l.x0, l.x1}, {l.y0, l.y1});
          dr(width / 2, lstyle, 1, {l.x1 + 37.5f, l.x0 - 12.25f}, {l.y1, l.y0});
          const std::vector<std::uint32_t> now = pixels();
          if (threads == 1) {
            one = now;
            continue;
          }
          std::size_t differ = 0;
          for (std::size_t i = 0; i < now.size(); ++i) differ += now[i] != one[i];
          EXPECT_EQ(differ, 0u) << l.what << ", width " << width << ", style " << lstyle << ", " << threads
                                << " threads";
        }
      }
    }
  }
  workers::resize(initial);
}

// Polylines of huge width that go back and forth along one line between points far beside the bitmap,
// exactly and with every point a fraction of a pixel off the line, and nearly along the columns: every band
// converts every segment, with its rows' order checks taken a stretch of rows at a time, and the stretches
// end at band edges, at the rows where edges are folded onto the bitmap's sides and where an edge comes
// near another. The bytes must be those of one thread.
TEST_F(WideBands, BackAndForthAlongOneLinePaintsTheBytesOfOneThread) {
  const int initial = workers::size();
  const float planes[6] = {0.8f, 0.1f, 0.3f, 0.6f, 0.4f, 0.9f};
  style(1, 1, 0, 2, planes);
  struct line {
    const char* what;
    float x0, y0, x1, y1;  // the two ends, pixels, y up
    float jitter;          // how far off them each point may lie
  };
  const line lines[] = {
      {"far, nearly along the rows", -30000.0f, bh / 2.0f - 4300.0f, bw + 30000.0f, bh / 2.0f + 4300.0f,
       0.0f},
      {"far, nearly along the rows, jittered", -30000.0f, bh / 2.0f - 4300.0f, bw + 30000.0f,
       bh / 2.0f + 4300.0f, 0.2f},
      {"nearly along the columns, jittered", bw / 2.0f - 900.0f, -20000.0f, bw / 2.0f + 700.0f, bh + 20000.0f,
       0.05f},
  };
  for (const line& l : lines) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> off(-l.jitter, l.jitter);
    std::vector<float> x, y;
    for (int i = 0; i < 41; ++i) {
      x.push_back((i % 2 == 0 ? l.x0 : l.x1) + off(rng));
      y.push_back((i % 2 == 0 ? l.y0 : l.y1) + off(rng));
    }
    for (const int width : {16000, 32767}) {
      for (const int lstyle : {2, 3, 5}) {
        std::vector<std::uint32_t> one;
        for (const int threads : {1, 2, 3, 4, 8}) {
          workers::resize(threads);
          paintwhite();
          dr(width, lstyle, static_cast<int>(&l - lines) % 2, x, y);
          const std::vector<std::uint32_t> now = pixels();
          if (threads == 1) {
            one = now;
            continue;
          }
          std::size_t differ = 0;
          for (std::size_t i = 0; i < now.size(); ++i) differ += now[i] != one[i];
          EXPECT_EQ(differ, 0u) << l.what << ", width " << width << ", style " << lstyle << ", " << threads
                                << " threads";
        }
      }
    }
  }
  workers::resize(initial);
}

class Requests : public drawingtest::slot {};

// A record of a request with its points in plot units.
struct record {
  int lstyle, lwidth, lcolor;
  std::vector<float> x, y;
};

// Records of a few hundred points each, fewer than a band's worth alone but many more together: noise over
// the bitmap, then walks kept within rows 280 to 320, where the bands of work that they are split into have
// their edges through the walks' pieces; every width, dash style and colour in turn, one record of a single
// point and one with a point that is not a number.
std::vector<record> request() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<record> out;
  const int widths[] = {0, 1, 3, 10};
  for (int k = 0; k < 12; ++k) {
    record r{k % 6 + 1, widths[k % 4], k % 3, {}, {}};
    const bool walk = k >= 4;
    double y = 300.0;
    for (int i = 0; i < 400; ++i) {
      if (walk) {
        y = std::clamp(y + unit(rng) * 6.0 - 3.0, 280.0, 320.0);
        r.x.push_back(static_cast<float>((40.0 + i * 1.8 + k) / bw));
      } else {
        y = unit(rng) * (bh + 40.0) - 20.0;
        r.x.push_back(static_cast<float>(unit(rng) * bw / bw));
      }
      r.y.push_back(static_cast<float>(y / bw));
    }
    out.push_back(r);
  }
  out[6].x[200] = std::numeric_limits<float>::quiet_NaN();
  out.insert(out.begin() + 3, record{1, 1, 0, {0.5f}, {0.3f}});
  return out;
}

TEST_F(Requests, ManyShortRecordsInBandsPaintTheBytesOfOneRecordAtATime) {
  const int initial = workers::size();
  const float planes[9] = {0.8f, 0.1f, 0.3f, 0.6f, 0.4f, 0.9f, 0.2f, 0.7f, 0.5f};
  style(1, 1, 0, 3, planes);
  const std::vector<record> records = request();
  std::size_t segments = 0;
  for (const record& r : records) segments += r.x.size() - 1;
  ASSERT_GT(segments, 2 * drawing::bandedsegments);
  ASSERT_LT(records.front().x.size(), drawing::bandedsegments);
  // The record after the request takes the pen that the request's last record left.
  const std::vector<float> afterx{0.1f, 0.9f, 0.2f}, aftery{0.1f, 0.6f, 0.7f};

  workers::resize(1);
  for (const record& r : records) {
    style(r.lstyle, r.lwidth, r.lcolor, 0, nullptr);
    pathop(false, static_cast<int>(r.x.size()), r.x.data(), r.y.data());
  }
  pathop(false, 3, afterx.data(), aftery.data());
  const std::vector<std::uint32_t> one = pixels();
  std::size_t painted = 0;
  for (const std::uint32_t v : one) painted += v != drawingtest::white;
  ASSERT_GT(painted, one.size() / 10);

  std::vector<pathrecord> lines;
  for (const record& r : records)
    lines.push_back({r.lstyle, r.lwidth, r.lcolor, static_cast<int>(r.x.size()), r.x.data(), r.y.data()});
  for (const int threads : {1, 2, 3, 4, 8}) {
    workers::resize(threads);
    style(4, 7, 2, 0, nullptr);
    paintwhite();
    polylines(lines.data(), static_cast<int>(lines.size()));
    pathop(false, 3, afterx.data(), aftery.data());
    const std::vector<std::uint32_t> now = pixels();
    std::size_t differ = 0;
    std::size_t firstrow = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i] == one[i]) continue;
      if (differ++ == 0) firstrow = i / bw;
    }
    EXPECT_EQ(differ, 0u) << threads << " threads: first in row " << firstrow;
  }
  workers::resize(initial);
}

// A request's points are read in bands of equal shares of all its points, so a band may begin inside a
// polyline; what each polyline will draw is marked and its points that are not numbers are reported once,
// whole, whatever the number of threads. Four polylines of odd lengths, each in a strip of its own that it
// crosses from left to right, with points that are not numbers on both sides of where bands begin, so that
// a part of a polyline lost or counted twice would move its mark or its count.
TEST_F(Requests, PolylinesReadInBandsAreMarkedAndReportedWhole) {
  const int initial = workers::size();
  std::vector<record> records;
  for (int k = 0; k < 4; ++k) {
    record r{1, 1, 1, {}, {}};
    const int n = 1501 + 977 * k;
    for (int i = 0; i < n; ++i) {
      r.x.push_back(static_cast<float>((10.0 + 780.0 * i / (n - 1)) / bw));
      r.y.push_back(static_cast<float>((40.0 + 140.0 * k + 20.0 * (i % 2)) / bw));
    }
    for (const int at : {1, n / 3, n / 2 + 1, n - 2}) r.y[static_cast<std::size_t>(at)] = std::nanf("");
    records.push_back(r);
  }
  std::vector<pathrecord> lines;
  for (const record& r : records)
    lines.push_back({r.lstyle, r.lwidth, r.lcolor, static_cast<int>(r.x.size()), r.x.data(), r.y.data()});
  std::string onelines;
  std::vector<platform::damage::box> onemarks;
  std::vector<std::uint32_t> one;
  for (const int threads : {1, 2, 3, 5, 8}) {
    workers::resize(threads);
    paintwhite();
    gc[0]->changes().clear();
    testing::internal::CaptureStderr();
    polylines(lines.data(), static_cast<int>(lines.size()));
    const std::string said = testing::internal::GetCapturedStderr();
    const platform::damage& d = gc[0]->changes();
    std::vector<platform::damage::box> marks;
    for (int i = 0; i < d.count(); ++i) marks.push_back(d[i]);
    if (threads == 1) {
      onelines = said;
      onemarks = marks;
      one = pixels();
      // Each polyline's line names its four points that are not numbers.
      std::size_t lines4 = 0;
      for (std::size_t at = 0; (at = said.find("with 4 points not finite", at)) != std::string::npos; ++at)
        ++lines4;
      EXPECT_EQ(lines4, 4u) << said;
      ASSERT_FALSE(marks.empty());
      continue;
    }
    EXPECT_EQ(said, onelines) << threads << " threads";
    ASSERT_EQ(marks.size(), onemarks.size()) << threads << " threads";
    for (std::size_t i = 0; i < marks.size(); ++i) {
      EXPECT_EQ(marks[i].x0, onemarks[i].x0) << threads << " threads, box " << i;
      EXPECT_EQ(marks[i].y0, onemarks[i].y0) << threads << " threads, box " << i;
      EXPECT_EQ(marks[i].x1, onemarks[i].x1) << threads << " threads, box " << i;
      EXPECT_EQ(marks[i].y1, onemarks[i].y1) << threads << " threads, box " << i;
    }
    EXPECT_EQ(pixels(), one) << threads << " threads";
  }
  workers::resize(initial);
}

// Polylines of one request whose points meet inside a block of points far apart in rows: the block's rows
// are those of both, so the band of either one's rows still strokes that one's segments in the block. The
// polylines take turns between a strip near the top and one near the bottom, each as much work as the
// other, so that the bands part between the strips; their lengths end them at every place in a block, its
// first and last points among them.
TEST_F(Requests, PolylinesThatShareABlockOfPointsKeepTheirSegmentsInEveryBand) {
  const int initial = workers::size();
  const std::size_t block = drawing::blockpoints;
  std::vector<record> records;
  std::size_t at = 0;
  for (const std::size_t n : {10 * block + 1, 9 * block, 9 * block - 1, 10 * block + 2, 6 * block + block / 2,
                              11 * block, 12 * block + 3}) {
    const int k = static_cast<int>(records.size());
    record r{1, 1, k % 3, {}, {}};
    const double strip = k % 2 == 0 ? bh - 60.0 : 40.0;
    for (std::size_t i = 0; i < n; ++i) {
      r.x.push_back(
          static_cast<float>((10.0 + 780.0 * static_cast<double>(i) / static_cast<double>(n)) / bw));
      r.y.push_back(static_cast<float>((strip + 10.0 * static_cast<double>((at + i) % 3)) / bw));
    }
    at += n;
    records.push_back(r);
  }
  ASSERT_GT(at, drawing::bandedsegments + records.size());
  const float planes[9] = {0.8f, 0.1f, 0.3f, 0.6f, 0.4f, 0.9f, 0.2f, 0.7f, 0.5f};
  style(1, 1, 0, 3, planes);
  std::vector<pathrecord> lines;
  for (const record& r : records)
    lines.push_back({r.lstyle, r.lwidth, r.lcolor, static_cast<int>(r.x.size()), r.x.data(), r.y.data()});
  std::vector<std::uint32_t> one;
  for (const int threads : {1, 2, 3, 4, 8}) {
    workers::resize(threads);
    paintwhite();
    polylines(lines.data(), static_cast<int>(lines.size()));
    const std::vector<std::uint32_t> now = pixels();
    if (threads == 1) {
      one = now;
      continue;
    }
    std::size_t differ = 0;
    for (std::size_t i = 0; i < now.size(); ++i) differ += now[i] != one[i];
    EXPECT_EQ(differ, 0u) << threads << " threads";
  }
  workers::resize(initial);
}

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

}  // namespace
