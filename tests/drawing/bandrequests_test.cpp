// Long requests of many short records stroked in bands of rows on the worker threads: the bitmap's bytes
// are those of one record at a time, and every polyline is marked and reported whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
    if (threads == 1) {
      one = pixels();
      continue;
    }
    EXPECT_EQ(changed(one), 0) << threads << " threads";
  }
  workers::resize(initial);
}

}  // namespace
