// One page drawn end to end: the real server, driven through the host library under a private X server with
// openbox, opens a window, loads a palette, strokes solid and dashed polylines of widths 1 and 3, fills
// polygons, sends an image in several chunks and shows the page; the whole window is then read back through
// Xlib and compared, pixel by pixel, with a model of what those requests draw.
//
// The model knows only geometry: every painted area is a union of convex polygons in bitmap pixels (y up),
// one colour or one colour function each. A pixel whose square lies wholly inside one of them must have that
// colour, a pixel that touches none of them must be white, and a pixel on an edge (antialiased) is not
// checked. Dashes, butt caps and the absence of joins are spelled out in the polygons, so a dash pattern
// that runs on across segments, a round join or a misplaced image shows up as wrong pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hx5host.hpp"
#include "xprobe.h"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace testsupport;

struct environment : ::testing::Environment {
  void SetUp() override {
    startxserver(true);
    ASSERT_NE(probe(), nullptr);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// A colour as three bytes.
struct rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};
constexpr rgb white{255, 255, 255};

struct point {
  double x = 0;
  double y = 0;
};

// A convex polygon in bitmap pixels, corners counter-clockwise.
using convex = std::vector<point>;

// One painted area: convex pieces, the colour at a pixel (its centre given), and how far from the colour a
// pixel inside may be. margin widens the band around the edges that is not checked, for images, whose
// nearest-pixel scaling moves edges by about a pixel.
struct shape {
  std::vector<convex> pieces;
  std::function<rgb(double, double)> colour;
  int tolerance = 2;
  double margin = 0;
};

double cross(point a, point b, point c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Whether every corner of the square is inside the polygon (edges included).
bool within(const convex& poly, const std::array<point, 4>& sq) {
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const point a = poly[i];
    const point b = poly[(i + 1) % poly.size()];
    for (point c : sq)
      if (cross(a, b, c) < -1e-6) return false;
  }
  return true;
}

// Whether one edge of the polygon has the whole square on its outer side (touching counts as outside), or
// the bounding boxes are apart. A square that this cannot separate is treated as touching the polygon.
bool apart(const convex& poly, const std::array<point, 4>& sq) {
  double x0 = poly[0].x, x1 = poly[0].x, y0 = poly[0].y, y1 = poly[0].y;
  for (point p : poly) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  if (sq[2].x <= x0 || sq[0].x >= x1 || sq[2].y <= y0 || sq[0].y >= y1) return true;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const point a = poly[i];
    const point b = poly[(i + 1) % poly.size()];
    if (std::all_of(sq.begin(), sq.end(), [&](point c) { return cross(a, b, c) <= 1e-6; })) return true;
  }
  return false;
}

convex ccw(convex p) {
  double area = 0;
  for (std::size_t i = 0; i < p.size(); ++i)
    area += p[i].x * p[(i + 1) % p.size()].y - p[(i + 1) % p.size()].x * p[i].y;
  if (area < 0) std::reverse(p.begin(), p.end());
  return p;
}

// The painted rectangles of one stroked segment from a to b: width w, butt caps at both ends, dashes of the
// given lengths (painted first, then skipped, in turn; none for a solid line) starting afresh at a.
std::vector<convex> segment(point a, point b, double w, const std::vector<double>& dashes) {
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  const point d{(b.x - a.x) / len, (b.y - a.y) / len};
  const point n{-d.y * w / 2, d.x * w / 2};
  auto box = [&](double t0, double t1) {
    const point p{a.x + d.x * t0, a.y + d.y * t0};
    const point q{a.x + d.x * t1, a.y + d.y * t1};
    return ccw(
        {{p.x - n.x, p.y - n.y}, {q.x - n.x, q.y - n.y}, {q.x + n.x, q.y + n.y}, {p.x + n.x, p.y + n.y}});
  };
  std::vector<convex> out;
  if (dashes.empty()) return {box(0, len)};
  double t = 0;
  for (std::size_t i = 0; t < len; ++i) {
    const double step = dashes[i % dashes.size()];
    if (i % 2 == 0) out.push_back(box(t, std::min(t + step, len)));
    t += step;
  }
  return out;
}

// The pen colours that st loads, as the host sends them and as bytes. Components are multiples of 0.2, so
// that every one is a whole byte value.
constexpr std::array<std::array<float, 3>, 6> palette{{
    {0.2f, 0.4f, 0.6f},
    {0.8f, 0.2f, 0.0f},
    {0.0f, 0.6f, 0.2f},
    {0.4f, 0.0f, 0.8f},
    {1.0f, 0.8f, 0.0f},
    {0.6f, 0.6f, 0.0f},
}};
rgb pen(int i) {
  const auto& c = palette[static_cast<std::size_t>(i)];
  return {static_cast<int>(std::lrint(c[0] * 255)), static_cast<int>(std::lrint(c[1] * 255)),
          static_cast<int>(std::lrint(c[2] * 255))};
}

// The dash lengths of the host's styles 2 and 6.
const std::vector<double> style2{3, 1};
const std::vector<double> style6{4, 7};

TEST(EndToEnd, APageDrawnThroughTheServerMatchesItsRequestsPixelByPixel) {
  hx5host::session s;
  hx5host::options o;
  // A small buffer, so that the image's values take several chunks.
  o.size = 4096;
  o.stderrpath = ::testing::TempDir() + "hx5-endtoend.log";
  const hx5host::status started = s.start(o);
  ASSERT_TRUE(started) << started.message;

  hx5host::displaymetrics m;
  ASSERT_TRUE(s.gd(m));
  ASSERT_EQ(m.width, static_cast<float>(testsupport::defaultwidth));
  // A window of 1280 by 640 pixels; one plot unit is 1280 pixels across and up.
  const hx5host::rect place{0.125f, 0.125f, 0.625f, 0.375f};
  const int wpx = 1280;
  const int hpx = 640;
  std::int32_t r = 7;
  ASSERT_TRUE(s.cr(0, place, r));
  ASSERT_EQ(r, 0);
  Window win = 0;
  ASSERT_TRUE(waitfor([&] { return (win = windowof(s.pid())) != 0; }));
  XWindowAttributes attrs{};
  ASSERT_TRUE(waitfor([&] {
    XGetWindowAttributes(probe(), win, &attrs);
    return attrs.map_state == IsViewable && attrs.width == wpx && attrs.height == hpx;
  })) << attrs.width
      << "x" << attrs.height;
  ASSERT_TRUE(s.er(0, r));
  ASSERT_EQ(r, 0);

  std::vector<float> red, green, blue;
  for (const auto& c : palette) {
    red.push_back(c[0]);
    green.push_back(c[1]);
    blue.push_back(c[2]);
  }
  ASSERT_TRUE(s.st(1, 1, 0, red, green, blue, r));
  ASSERT_EQ(r, 0);

  std::vector<shape> model;
  auto flat = [](rgb c) { return [c](double, double) { return c; }; };

  // Polylines, in bitmap pixels; each record's coordinates are sent in plot units.
  struct line {
    std::int16_t width;
    std::int16_t style;
    std::int16_t colour;
    std::vector<point> points;
  };
  const std::vector<line> lines{
      // Solid, width 1: exactly one pixel row.
      {1, 1, 1, {{100, 600.5}, {400, 600.5}}},
      // Solid, width 3, vertical: exactly three pixel columns.
      {3, 1, 2, {{450.5, 350}, {450.5, 600}}},
      // Dashed (3 on, 1 off), width 1, two collinear segments: the pattern restarts at x 105.
      {1, 2, 3, {{100, 560.5}, {105, 560.5}, {141, 560.5}}},
      // Dashed (4 on, 7 off), width 3, vertical, down the page.
      {3, 6, 4, {{500.5, 600}, {500.5, 350}}},
      // Solid, width 3, a right-angled corner: two butt ends and no join, so the outer corner stays white.
      // Colour index 9 is beyond the table of six and paints with entry 0.
      {3, 1, 9, {{550, 600.5}, {700.5, 600.5}, {700.5, 450}}},
      // Solid, width 3, a diagonal; colour index -1 also paints with entry 0.
      {3, 1, -1, {{100, 300}, {400, 500}}},
      // One point: nothing to stroke.
      {3, 1, 5, {{200, 200}}},
  };
  std::vector<std::vector<float>> xs, ys;
  std::vector<hx5host::polyline> records;
  for (const line& l : lines) {
    std::vector<float> x, y;
    for (point p : l.points) {
      x.push_back(static_cast<float>(p.x / wpx));
      y.push_back(static_cast<float>(p.y / wpx));
    }
    xs.push_back(std::move(x));
    ys.push_back(std::move(y));
    const std::vector<double>& dashes = l.style == 2 ? style2 : l.style == 6 ? style6 : std::vector<double>{};
    shape sh;
    sh.colour = flat(pen(l.colour >= 0 && l.colour < 6 ? l.colour : 0));
    for (std::size_t i = 1; i < l.points.size(); ++i)
      for (convex& c : segment(l.points[i - 1], l.points[i], l.width, dashes))
        sh.pieces.push_back(std::move(c));
    model.push_back(std::move(sh));
  }
  for (std::size_t i = 0; i < lines.size(); ++i)
    records.push_back({lines[i].width, lines[i].style, lines[i].colour, xs[i], ys[i]});
  ASSERT_TRUE(s.dr(records, r));
  ASSERT_EQ(r, 0);

  // Polygons: a five-pointed star drawn in one stroke, whose centre the non-zero rule fills; a quadrilateral;
  // and a two-corner polygon that encloses nothing.
  const point centre{250, 150};
  std::vector<point> tips, inner;
  const double pi = std::acos(-1.0);
  for (int k = 0; k < 5; ++k) {
    const double a = pi / 2 + 2 * pi * k / 5;
    tips.push_back({centre.x + 100 * std::cos(a), centre.y + 100 * std::sin(a)});
    // The inner corners, where the star's edges cross, lie on a circle of radius 100 cos(72) / cos(36).
    const double ai = a + pi / 5;
    const double ri = 100 * std::cos(2 * pi / 5) / std::cos(pi / 5);
    inner.push_back({centre.x + ri * std::cos(ai), centre.y + ri * std::sin(ai)});
  }
  std::vector<point> star;
  for (int k = 0; k < 5; ++k) star.push_back(tips[static_cast<std::size_t>(2 * k % 5)]);
  const std::vector<point> quad{{450, 100}, {650, 80}, {700, 250}, {480, 230}};
  const std::vector<point> sliver{{300, 20}, {400, 40}};
  struct fill {
    std::int16_t colour;
    std::vector<point> corners;
  };
  const std::vector<fill> fills{{4, star}, {5, quad}, {1, sliver}};
  std::vector<std::vector<float>> fx, fy;
  for (const fill& f : fills) {
    std::vector<float> x, y;
    for (point p : f.corners) {
      x.push_back(static_cast<float>(p.x / wpx));
      y.push_back(static_cast<float>(p.y / wpx));
    }
    fx.push_back(std::move(x));
    fy.push_back(std::move(y));
  }
  std::vector<hx5host::polygon> shapes;
  for (std::size_t i = 0; i < fills.size(); ++i) shapes.push_back({fills[i].colour, fx[i], fy[i]});
  ASSERT_TRUE(s.fi(shapes, r));
  ASSERT_EQ(r, 0);
  {
    shape sh;
    sh.colour = flat(pen(4));
    sh.pieces.push_back(ccw(inner));
    for (std::size_t k = 0; k < 5; ++k) sh.pieces.push_back(ccw({tips[k], inner[k], inner[(k + 4) % 5]}));
    model.push_back(std::move(sh));
  }
  model.push_back({{ccw(quad)}, flat(pen(5)), 2, 0});

  // An image of a 60 by 40 grid whose values rise linearly, a quarter across and three quarters up, so that
  // resampling reproduces the plane; a three-entry ramp colours it. The plot rectangle reaches 50 pixels
  // further left and up than the data, which leaves white margins.
  const double px0 = 800, py0 = 100, px1 = 1150, py1 = 450;
  const double dx0 = 850, dy0 = 100, dx1 = 1150, dy1 = 400;
  const int iw = 60;
  const int ih = 40;
  std::vector<float> values;
  for (int row = 0; row < ih; ++row)
    for (int col = 0; col < iw; ++col)
      values.push_back(0.25f * static_cast<float>(col) / (iw - 1) +
                       0.75f * static_cast<float>(row) / (ih - 1));
  const std::vector<hx5host::rampentry> ramp{{0, 0, 0, 0}, {0.5f, 1, 0.4f, 0}, {1, 1, 1, 1}};
  hx5host::rasterheader h;
  h.iw = iw;
  h.ih = ih;
  auto plot = [&](double v) { return static_cast<float>(v / wpx); };
  h.plot = {plot(px0), plot(py0), plot(px1), plot(py1)};
  h.data = {plot(dx0), plot(dy0), plot(dx1), plot(dy1)};
  h.ramp = ramp;
  ASSERT_GT(values.size() * 4, o.size);
  ASSERT_TRUE(s.raster(0, h, values, r));
  ASSERT_EQ(r, 0);
  shape image;
  image.pieces.push_back({{dx0, dy0}, {dx1, dy0}, {dx1, dy1}, {dx0, dy1}});
  image.colour = [&](double x, double y) {
    const double v = 0.25 * (x - dx0) / (dx1 - dx0) + 0.75 * (y - dy0) / (dy1 - dy0);
    std::size_t i = 1;
    while (i + 1 < ramp.size() && ramp[i].value < v) ++i;
    const hx5host::rampentry& lo = ramp[i - 1];
    const hx5host::rampentry& hi = ramp[i];
    const double t = (v - lo.value) / (hi.value - lo.value);
    auto byte = [&](float a, float b) { return static_cast<int>(std::lrint(255 * (a + t * (b - a)))); };
    return rgb{byte(lo.red, hi.red), byte(lo.green, hi.green), byte(lo.blue, hi.blue)};
  };
  // A pixel of the image may show its neighbour's colour; neighbours differ by under two levels here.
  image.tolerance = 4;
  image.margin = 2;
  model.push_back(std::move(image));

  // Every shape must be checked on a good number of its pixels, or the comparison would prove little.
  struct verdict {
    const shape* owner = nullptr;  // the shape whose colour the pixel must have; none: white
    bool checked = true;           // false on an edge
  };
  std::vector<verdict> expected(static_cast<std::size_t>(wpx * hpx));
  std::vector<int> inside(model.size(), 0);
  for (int y = 0; y < hpx; ++y)
    for (int x = 0; x < wpx; ++x) {
      verdict& v = expected[static_cast<std::size_t>(y * wpx + x)];
      for (std::size_t k = 0; k < model.size() && v.checked; ++k) {
        const shape& sh = model[k];
        const double e = sh.margin;
        const std::array<point, 4> sq{
            {{x - e, y - e}, {x + 1 + e, y - e}, {x + 1 + e, y + 1 + e}, {x - e, y + 1 + e}}};
        const bool in =
            std::any_of(sh.pieces.begin(), sh.pieces.end(), [&](const convex& c) { return within(c, sq); });
        const bool out =
            std::all_of(sh.pieces.begin(), sh.pieces.end(), [&](const convex& c) { return apart(c, sq); });
        if (in && v.owner == nullptr) {
          v.owner = &sh;
          ++inside[k];
        } else if (!out) {
          v.checked = false;
        }
      }
    }
  for (std::size_t k = 0; k < model.size(); ++k) {
    if (!model[k].pieces.empty()) {
      EXPECT_GE(inside[k], 20) << "shape " << k << " has too few pixels inside";
    }
  }

  ASSERT_TRUE(s.fl(r));
  ASSERT_EQ(r, 0);

  // Compare the whole window, again until the page has been shown or the time is up.
  std::vector<std::string> wrong;
  std::size_t compared = 0;
  auto matches = [&] {
    wrong.clear();
    compared = 0;
    XImage* shot = XGetImage(probe(), win, 0, 0, static_cast<unsigned>(wpx), static_cast<unsigned>(hpx),
                             AllPlanes, ZPixmap);
    if (shot == nullptr) {
      wrong.push_back("no image from XGetImage");
      return false;
    }
    const bool rgb24 = shot->red_mask == 0xFF0000 && shot->green_mask == 0xFF00 && shot->blue_mask == 0xFF;
    for (int y = 0; y < hpx && rgb24; ++y)
      for (int x = 0; x < wpx; ++x) {
        const verdict& v = expected[static_cast<std::size_t>(y * wpx + x)];
        if (!v.checked) continue;
        ++compared;
        const unsigned long p = XGetPixel(shot, x, hpx - 1 - y);
        const rgb got{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                      static_cast<int>(p & 0xFF)};
        const rgb want = v.owner == nullptr ? white : v.owner->colour(x + 0.5, y + 0.5);
        const int tol = v.owner == nullptr ? 2 : v.owner->tolerance;
        if (std::abs(got.r - want.r) > tol || std::abs(got.g - want.g) > tol ||
            std::abs(got.b - want.b) > tol) {
          if (wrong.size() < 12) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "pixel (%d, %d) from the lower left: %02x%02x%02x, expected %02x%02x%02x", x, y,
                          got.r, got.g, got.b, want.r, want.g, want.b);
            wrong.emplace_back(text);
          } else {
            wrong.emplace_back();
          }
        }
      }
    if (!rgb24) wrong.push_back("the window's visual is not 8 bits per colour in RGB order");
    XDestroyImage(shot);
    return wrong.empty();
  };
  const bool same = waitfor(matches, 5000);
  std::string report;
  for (const std::string& w : wrong) {
    if (!w.empty()) report += w + "\n";
  }
  EXPECT_TRUE(same) << wrong.size() << " wrong pixels of " << compared << " compared, the first:\n" << report;
  // Most of the window is checked, not only the white background.
  EXPECT_GT(compared, static_cast<std::size_t>(wpx * hpx * 9 / 10));
  ASSERT_TRUE(s.stop());
}

}  // namespace
