// Long polylines stroked in bands of rows on the worker threads: the bitmap's bytes are those of one
// thread, whatever the number of threads, for walks and noise at every width and dash style, and for wide
// strokes of few segments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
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
          if (threads == 1) {
            one = pixels();
            continue;
          }
          EXPECT_EQ(changed(one), 0) << "points within " << reach << ", width " << width << ", style "
                                     << lstyle << ", " << threads << " threads";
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
          if (threads == 1) {
            one = pixels();
            continue;
          }
          EXPECT_EQ(changed(one), 0) << l.what << ", width " << width << ", style " << lstyle << ", "
                                     << threads << " threads";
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
          if (threads == 1) {
            one = pixels();
            continue;
          }
          EXPECT_EQ(changed(one), 0) << l.what << ", width " << width << ", style " << lstyle << ", "
                                     << threads << " threads";
        }
      }
    }
  }
  workers::resize(initial);
}

}  // namespace

// A band's rows handed on in part while they are stroked: the owner strokes every segment before the
// handing-over in all its rows and the rest in its upper rows, the taker the rest in the lower ones. The
// bytes must be those of one thread stroking every segment in every row, wherever the segment and the row
// of the handing-over fall: inside a polyline or at its start, at the bitmap's first, middle or last rows,
// for every shape of the band tests, solid and dashed, thin and wide. (Bands.* strokes them on the threads,
// where handing on happens as the threads' timing gives it.)
class Handover : public drawingtest::slot {};

TEST_F(Handover, PartsOfABandFromAnySegmentPaintTheBytesOfTheWholeBand) {
  static constexpr double dash3[] = {3, 4, 3, 1};
  const drawing::dashstyle styles[] = {{0, nullptr}, {4, dash3}};
  const std::vector<polyline> lines = shapes();
  std::vector<std::vector<drawing::point>> points;
  for (const polyline& p : lines) {
    points.emplace_back();
    for (std::size_t i = 0; i < p.x.size(); ++i) points.back().push_back({p.x[i], p.y[i]});
  }
  std::vector<drawing::scratch> scratches(2);
  platform::bitmap& bm = *gc[0];
  const std::uint32_t colours[] = {0xff336699u, 0xffcc2211u, 0xff11aa44u, 0xff8844ccu};
  for (const double linewidth : {1.0, 10.0}) {
    for (const drawing::dashstyle& ds : styles) {
      std::vector<drawing::stroke> strokes;
      for (std::size_t k = 0; k < points.size(); ++k)
        strokes.push_back({points[k], &ds, linewidth, colours[k]});
      const drawing::segmentat start{0, 1}, end{strokes.size(), 1};
      paintwhite();
      drawing::strokerange(scratches[0], bm, strokes, {0, bh}, start, end);
      const std::vector<std::uint32_t> whole = pixels();
      for (const drawing::segmentat at : {drawing::segmentat{1, 700}, {2, 1}, {3, 2047}}) {
        for (const int row : {1, 301, 599}) {
          paintwhite();
          drawing::strokerange(scratches[0], bm, strokes, {0, bh}, start, at);
          drawing::strokerange(scratches[0], bm, strokes, {0, row}, at, end);
          drawing::strokerange(scratches[1], bm, strokes, {row, bh}, at, end);
          const std::vector<std::uint32_t> parts = pixels();
          std::size_t differ = 0;
          std::size_t firstrow = 0;
          for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == whole[i]) continue;
            if (differ++ == 0) firstrow = i / bw;
          }
          EXPECT_EQ(differ, 0u) << "width " << linewidth << ", dashes " << ds.count
                                << ", handed on at stroke " << at.stroke << " point " << at.point
                                << " from row " << row << ": first in row " << firstrow;
        }
      }
    }
  }
}

// A bitmap of fewer rows than the pool has threads: the request is split into a band a row at most, and
// every thread may still come to the job, take part of a band and stroke with storage of its own. The
// bytes must be those of one thread.
TEST_F(Handover, ABitmapOfFewerRowsThanThreadsPaintsTheBytesOfOne) {
  const int initial = workers::size();
  gc[0] = platform::bitmap::create(bw, 3);
  ASSERT_NE(gc[0], nullptr);
  gc[0]->prepare(gcprep);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> x, y;
  for (std::size_t i = 0; i < drawing::bandedsegments + 1000; ++i) {
    x.push_back(unit(rng) * bw);
    y.push_back(unit(rng) * 5.0f - 1.0f);
  }
  std::vector<std::uint32_t> one;
  for (const int threads : {1, 8}) {
    workers::resize(threads);
    paintwhite();
    dr(1, 1, 0, x, y);
    gc[0]->flush();
    std::vector<std::uint32_t> now(static_cast<std::size_t>(bw) * 3);
    for (int r = 0; r < 3; ++r)
      std::memcpy(&now[static_cast<std::size_t>(r) * bw], gc[0]->data() + r * gc[0]->stride(), 4 * bw);
    if (threads == 1) {
      one = now;
      EXPECT_GT(
          std::count_if(one.begin(), one.end(), [](std::uint32_t v) { return v != drawingtest::white; }), bw);
    } else {
      EXPECT_EQ(now, one);
    }
  }
  workers::resize(initial);
}
