// The drawing library's own rendering of polylines and polygons, one path per segment and one per polygon,
// with the mapping the server promises: width 0 as one pixel, butt caps, dashes from phase 0 at every
// segment, non-zero fill, opaque colour. Tests compare the server's pixels with it and benchmarks its speed.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace drawingref {

// The dash lengths of the host's styles 1..6.
inline const std::vector<double>& dashes(int lstyle) {
  static const std::vector<double> table[6] = {{}, {3, 1}, {3, 4, 3, 1}, {4, 4}, {3, 4, 3, 1, 3, 1}, {4, 7}};
  return table[lstyle - 1];
}

// Saves the context's state and sets the server's pen on it: width 0 as one pixel, butt caps, the style's
// dashes from phase 0, an opaque colour.
inline void setpen(cairo_t* cr, int lwidth, int lstyle, double r, double g, double b) {
  cairo_save(cr);
  cairo_set_tolerance(cr, 0.1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, lwidth > 0 ? lwidth : 1.0);
  const std::vector<double>& d = dashes(lstyle);
  cairo_set_dash(cr, d.data(), static_cast<int>(d.size()), 0.0);
  cairo_set_source_rgba(cr, r, g, b, 1.0);
}

// Strokes every segment of the polyline (points in pixels, y up) as a path of its own.
inline void stroke(cairo_t* cr, const float* x, const float* y, int n, int lwidth, int lstyle, double r,
                   double g, double b) {
  setpen(cr, lwidth, lstyle, r, g, b);
  for (int i = 1; i < n; ++i) {
    cairo_new_path(cr);
    cairo_move_to(cr, x[i - 1], y[i - 1]);
    cairo_line_to(cr, x[i], y[i]);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// Strokes the polyline as one path with a subpath for every segment: the same dashes and caps as stroke,
// but where segments overlap the library covers their union once instead of blending each in turn.
inline void strokesubpaths(cairo_t* cr, const float* x, const float* y, int n, int lwidth, int lstyle,
                           double r, double g, double b) {
  setpen(cr, lwidth, lstyle, r, g, b);
  cairo_new_path(cr);
  for (int i = 1; i < n; ++i) {
    cairo_move_to(cr, x[i - 1], y[i - 1]);
    cairo_line_to(cr, x[i], y[i]);
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Fills the polygon (corners in pixels, y up) with the non-zero rule.
inline void fill(cairo_t* cr, const float* x, const float* y, int n, double r, double g, double b) {
  cairo_set_source_rgba(cr, r, g, b, 1.0);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_new_path(cr);
  cairo_move_to(cr, x[0], y[0]);
  for (int i = 1; i < n; ++i) cairo_line_to(cr, x[i], y[i]);
  cairo_fill(cr);
}

// A random walk of n points in pixels inside a w by h bitmap, steps of up to step pixels each way, folded
// back at the edges.
inline void walk(std::mt19937& rng, int n, double w, double h, double step, std::vector<float>& x,
                 std::vector<float>& y) {
  std::uniform_real_distribution<double> start(0.0, 1.0);
  std::uniform_real_distribution<double> d(-step, step);
  x.resize(n);
  y.resize(n);
  double px = start(rng) * w;
  double py = start(rng) * h;
  for (int i = 0; i < n; ++i) {
    px += d(rng);
    py += d(rng);
    if (px < 1) px = 2 - px;
    if (px > w - 1) px = 2 * (w - 1) - px;
    if (py < 1) py = 2 - py;
    if (py > h - 1) py = 2 * (h - 1) - py;
    x[i] = static_cast<float>(px);
    y[i] = static_cast<float>(py);
  }
}

// How two pictures of the same size differ: the largest difference of one channel, and the pixels that differ
// at all.
struct difference {
  int maxchannel = 0;
  long long pixels = 0;
};

inline difference compare(const unsigned char* a, const unsigned char* b, int w, int h, int stride) {
  difference d;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const unsigned char* pa = a + static_cast<std::ptrdiff_t>(r) * stride + 4 * c;
      const unsigned char* pb = b + static_cast<std::ptrdiff_t>(r) * stride + 4 * c;
      bool differs = false;
      for (int k = 0; k < 4; ++k) {
        const int e = pa[k] > pb[k] ? pa[k] - pb[k] : pb[k] - pa[k];
        if (e > d.maxchannel) d.maxchannel = e;
        differs |= e != 0;
      }
      d.pixels += differs;
    }
  }
  return d;
}

}  // namespace drawingref
