// Wide strokes against the drawing library's own, one path per segment: strokes far wider than the bitmap
// between far points, along zig-zags and back and forth along one line, and segments under later wider ones,
// on one thread and in bands, must give their pictures to the byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "comparefixture.h"
#include "workers.h"

namespace {

using drawingtest::bh;
using drawingtest::bw;
using drawingtest::Compare;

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
