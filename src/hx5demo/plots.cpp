// The pictures of the session: the pen table, the curves and histogram of window 1, the raster image and
// colour bar of window 2, and the mark of a cursor point.

#include <algorithm>
#include <cmath>
#include <vector>

#include "demo.h"
#include "hx5host.hpp"

namespace hx5demo {
namespace {

// The grid of the raster image.
constexpr int gridw = 300;
constexpr int gridh = 240;
// Steps of the colour bar, and the colour index of its first step in the pen table.
constexpr int barsteps = 32;
constexpr int barbase = 16;

// The fixed colours of the pen table, in the order of the colour names.
constexpr float fixedcolours[][3] = {{1, 1, 1},           {0, 0, 0},           {0.85f, 0.1f, 0.1f},
                                     {0.1f, 0.6f, 0.2f},  {0.1f, 0.25f, 0.8f}, {0.95f, 0.55f, 0.05f},
                                     {0.55f, 0.2f, 0.7f}, {0.5f, 0.5f, 0.5f},  {0.6f, 0.75f, 0.95f},
                                     {1.0f, 0.8f, 0.55f}, {0.0f, 0.55f, 0.55f}};

// The colour ramp of the raster, from low to high values (a dark-blue to yellow scale).
constexpr float rampcolours[][3] = {{0.15f, 0.0f, 0.35f}, {0.2f, 0.25f, 0.6f}, {0.1f, 0.5f, 0.6f},
                                    {0.2f, 0.7f, 0.45f},  {0.6f, 0.85f, 0.2f}, {0.99f, 0.9f, 0.15f}};

// The two-dimensional function of the raster image.
double surfacefn(double x, double y) {
  return std::sin(1.3 * x) * std::cos(1.1 * y) + 0.8 * std::exp(-((x - 1) * (x - 1) + (y + 0.5) * (y + 0.5)));
}

// The ramp's colour at t from 0 to 1, by linear steps between the ramp's colours.
void rampat(double t, float rgb[3]) {
  constexpr int n = sizeof rampcolours / sizeof rampcolours[0];
  const double at = std::clamp(t, 0.0, 1.0) * (n - 1);
  const int i = std::min(static_cast<int>(at), n - 2);
  const double f = at - i;
  for (int c = 0; c < 3; ++c)
    rgb[c] = static_cast<float>(rampcolours[i][c] * (1 - f) + rampcolours[i + 1][c] * f);
}

}  // namespace

void axes(shapes& s, const panel& p, double xstep, double ystep, double ticklen) {
  const auto x0 = static_cast<float>(p.x0), x1 = static_cast<float>(p.x1);
  const auto y0 = static_cast<float>(p.y0), y1 = static_cast<float>(p.y1);
  s.line({x0, x1, x1, x0, x0}, {y0, y0, y1, y1, y0}, 1, 1, black);
  const auto t = static_cast<float>(ticklen);
  for (double x = std::ceil(p.dx0 / xstep) * xstep; x <= p.dx1 + 1e-9; x += xstep) {
    s.line({p.px(x), p.px(x)}, {y0, y0 + t}, 1, 1, black);
    s.line({p.px(x), p.px(x)}, {y1, y1 - t}, 1, 1, black);
  }
  for (double y = std::ceil(p.dy0 / ystep) * ystep; y <= p.dy1 + 1e-9; y += ystep) {
    s.line({x0, x0 + t}, {p.py(y), p.py(y)}, 1, 1, black);
    s.line({x1, x1 - t}, {p.py(y), p.py(y)}, 1, 1, black);
  }
}

void demo::pentable() {
  std::vector<float> r, g, b;
  for (const auto& c : fixedcolours) {
    r.push_back(c[0]);
    g.push_back(c[1]);
    b.push_back(c[2]);
  }
  r.resize(barbase, 0);
  g.resize(barbase, 0);
  b.resize(barbase, 0);
  for (int i = 0; i < barsteps; ++i) {
    float c[3];
    rampat((i + 0.5) / barsteps, c);
    r.push_back(c[0]);
    g.push_back(c[1]);
    b.push_back(c[2]);
  }
  std::int32_t result = 0;
  check(s_.st(1, 1, black, r, g, b, result), "st");
  expect(result, "st");
  j_.say("pen: " + std::to_string(r.size()) + " colours loaded (st)");
}

void demo::curveswindow() {
  const float aspect = open(0, {0.03f, 0.16f, 0.47f, 0.47f});
  top_ = {0.08, 0.97, 0.53 * aspect, 0.96 * aspect, 0, 10, -1.6, 1.6};
  const panel bottom{0.08, 0.97, 0.05 * aspect, 0.46 * aspect, -4, 4, 0, 0.5};
  const double tick = 0.012;

  // Six curves, one in each dash style, in different colours and widths.
  shapes curves;
  axes(curves, top_, 1, 0.5, tick);
  const colour colours[] = {black, red, blue, green, purple, orange};
  for (int k = 0; k < 6; ++k) {
    std::vector<float> x, y;
    for (int i = 0; i <= 200; ++i) {
      const double t = 10.0 * i / 200;
      const double v = (1.3 - 0.15 * k) * std::sin(t * (0.6 + 0.1 * k) + k * 0.5) * std::exp(-0.03 * t);
      x.push_back(top_.px(t));
      y.push_back(top_.py(v));
    }
    curves.line(std::move(x), std::move(y), static_cast<std::int16_t>(1 + k % 3),
                static_cast<std::int16_t>(k + 1), colours[k]);
  }
  draw(curves, "window 1, upper panel: axes, tick marks and six curves in dash styles 1 to 6");

  // A histogram of a fixed normal sample, the normal density over it, and its upper tail filled.
  shapes hist;
  std::vector<int> counts(32, 0);
  std::uint32_t seed = 12345;
  auto uniform = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / 16777216.0;
  };
  constexpr int samples = 2000;
  for (int i = 0; i < samples; ++i) {
    const double z = std::sqrt(-2 * std::log(1 - uniform())) * std::cos(2 * M_PI * uniform());
    const int bin = static_cast<int>(std::floor((z + 4) / 0.25));
    if (bin >= 0 && bin < 32) ++counts[static_cast<std::size_t>(bin)];
  }
  const double density = 1.0 / (samples * 0.25);
  std::vector<float> tailx{bottom.px(1.5)}, taily{bottom.py(0)};
  std::vector<float> curvex, curvey;
  for (int i = 0; i <= 160; ++i) {
    const double z = -4 + 8.0 * i / 160;
    const double f = std::exp(-z * z / 2) / std::sqrt(2 * M_PI);
    curvex.push_back(bottom.px(z));
    curvey.push_back(bottom.py(f));
    if (z >= 1.5) {
      tailx.push_back(bottom.px(z));
      taily.push_back(bottom.py(f));
    }
  }
  tailx.push_back(bottom.px(4));
  taily.push_back(bottom.py(0));
  for (int b = 0; b < 32; ++b) {
    const double l = -4 + 0.25 * b;
    const double h = counts[static_cast<std::size_t>(b)] * density;
    if (h <= 0) continue;
    const float xl = bottom.px(l), xr = bottom.px(l + 0.25), yb = bottom.py(0), yt = bottom.py(h);
    hist.fill({xl, xr, xr, xl}, {yb, yb, yt, yt}, lightblue);
    hist.line({xl, xl, xr, xr}, {yb, yt, yt, yb}, 1, 1, blue);
  }
  hist.fill(std::move(tailx), std::move(taily), lightorange);
  hist.line(std::move(curvex), std::move(curvey), 2, 1, red);
  axes(hist, bottom, 1, 0.1, tick);
  draw(hist, "window 1, lower panel: a histogram of 2000 values, the normal density and its tail filled");
  show();
}

void demo::rasterwindow() {
  const float aspect = open(1, {0.52f, 0.16f, 0.97f, 0.47f});
  const panel image{0.07, 0.80, 0.07 * aspect, 0.93 * aspect, -3, 3, -2.4, 2.4};
  std::vector<float> values(static_cast<std::size_t>(gridw) * gridh);
  double lo = 1e30, hi = -1e30;
  for (int r = 0; r < gridh; ++r)
    for (int c = 0; c < gridw; ++c) {
      const double v = surfacefn(image.dx0 + (image.dx1 - image.dx0) * c / (gridw - 1),
                                 image.dy0 + (image.dy1 - image.dy0) * r / (gridh - 1));
      values[static_cast<std::size_t>(r) * gridw + static_cast<std::size_t>(c)] = static_cast<float>(v);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  std::vector<hx5host::rampentry> ramp;
  for (int i = 0; i < 16; ++i) {
    float c[3];
    rampat(i / 15.0, c);
    ramp.push_back({static_cast<float>(lo + (hi - lo) * i / 15.0), c[0], c[1], c[2]});
  }
  hx5host::rasterheader h;
  h.iw = gridw;
  h.ih = gridh;
  h.plot = {static_cast<float>(image.x0), static_cast<float>(image.y0), static_cast<float>(image.x1),
            static_cast<float>(image.y1)};
  // The grid's nodes span the image: column 0 at its left edge, the last column at its right.
  h.data = h.plot;
  h.ramp = ramp;
  std::int32_t result = 0;
  check(s_.raster(1, h, values, result), "rh/rd");
  expect(result, "rh/rd");
  const std::size_t perchunk = (s_.size() - 8) / 4;
  j_.say("window 2: raster image of " + std::to_string(gridw) + " by " + std::to_string(gridh) +
         " values with a " + std::to_string(ramp.size()) + "-entry colour ramp (rh, then " +
         std::to_string((values.size() + perchunk - 1) / perchunk) + " rd chunks)");

  // The colour bar: one filled step per pen colour of the ramp, with its frame and ticks.
  shapes bar;
  const panel scale{0.85, 0.89, image.y0, image.y1, 0, 1, lo, hi};
  for (int i = 0; i < barsteps; ++i) {
    const auto y0 = static_cast<float>(scale.y0 + (scale.y1 - scale.y0) * i / barsteps);
    // Each step reaches a little into the next, so that no seam of background shows between them.
    const double reach = i + 1 < barsteps ? 0.002 : 0;
    const auto y1 = static_cast<float>(scale.y0 + (scale.y1 - scale.y0) * (i + 1) / barsteps + reach);
    const auto x0 = static_cast<float>(scale.x0), x1 = static_cast<float>(scale.x1);
    bar.fill({x0, x1, x1, x0}, {y0, y0, y1, y1}, static_cast<colour>(barbase + i));
  }
  axes(bar, image, 1, 1, 0.012);
  const auto x1 = static_cast<float>(scale.x1);
  bar.line({static_cast<float>(scale.x0), x1, x1, static_cast<float>(scale.x0), static_cast<float>(scale.x0)},
           {static_cast<float>(scale.y0), static_cast<float>(scale.y0), static_cast<float>(scale.y1),
            static_cast<float>(scale.y1), static_cast<float>(scale.y0)},
           1, 1, black);
  for (double v = std::ceil(lo * 2) / 2; v <= hi; v += 0.5)
    bar.line({x1, x1 + 0.012f}, {scale.py(v), scale.py(v)}, 1, 1, black);
  draw(bar, fmt("window 2: axes, and a colour bar of polygons from %.2f to %.2f", lo, hi).c_str());
  show();
}

void demo::mark(float x, float y) {
  shapes m;
  const float r = 0.012f;
  m.fill({x - r, x, x + r, x}, {y, y - r, y, y + r}, red);
  m.line({x - 2 * r, x + 2 * r}, {y, y}, 2, 1, black);
  m.line({x, x}, {y - 2 * r, y + 2 * r}, 2, 1, black);
  draw(m, "cursor: point marked");
  show();
}

}  // namespace hx5demo
