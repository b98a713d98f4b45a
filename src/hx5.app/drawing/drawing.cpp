// The pen, and stroked polylines and filled polygons drawn into the current slot's bitmap.

#include "drawing.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "windows.h"

int linecolor = 0;

namespace {

// One dash style: count lengths in bitmap pixels, painted and skipped in turn, beginning with a painted one.
// A count of 0 is a solid line.
struct dashstyle {
  int count;
  const double* lengths;
};

constexpr double ls1[] = {1, 0};
constexpr double ls2[] = {3, 1};
constexpr double ls3[] = {3, 4, 3, 1};
constexpr double ls4[] = {4, 4};
constexpr double ls5[] = {3, 4, 3, 1, 3, 1};
constexpr double ls6[] = {4, 7};

// The host's dash styles 1..6, indexed by style minus one.
constexpr int nstyles = 6;
constexpr dashstyle linestyles[nstyles] = {{0, ls1}, {2, ls2}, {4, ls3}, {2, ls4}, {6, ls5}, {2, ls6}};

// The pen: one for every slot, alive for the whole process. linecolor lives outside, since the polygon
// requests store into it directly.
struct penstate {
  int linestyle = 0;  // row of linestyles in use, 0..5
  int linewidth = 0;  // stroke width in bitmap pixels, 0 or more; 0 is the thinnest visible line
  int ncolor = 0;     // entries tcolor can hold; 0 means there is no table
  std::unique_ptr<float[]> tcolor;  // ncolor entries of red, green, blue, 0..1 each
};
penstate pen;

// Coordinates further than this many pixels outside the bitmap are clipped before they reach the drawing
// library, whose fixed-point rasteriser wraps coordinates beyond about 8 million pixels.
constexpr double farmargin = 65536.0;

// The drawing library's own curve tolerance, in pixels.
constexpr double defaulttolerance = 0.1;

// A point in bitmap pixels, y up from the bottom row.
struct point {
  double x;
  double y;
};

// The bitmap rectangle grown by a margin, as the region outside of which nothing drawn can be seen.
struct box {
  double x0, y0, x1, y1;
};

box grown(const platform::bitmap& bm, double margin) {
  return {-margin, -margin, bm.width() + margin, bm.height() + margin};
}

bool inside(const box& b, point p) {
  return p.x >= b.x0 && p.x <= b.x1 && p.y >= b.y0 && p.y <= b.y1;
}

// Point i of a record, scaled from plot units to pixels in single precision as the host's values are singles.
// The planes lie in the transmit buffer, where a float need not be aligned.
point load(const float* x, const float* y, int i, float sx, float sy) {
  float xi;
  float yi;
  std::memcpy(&xi, x + i, sizeof xi);
  std::memcpy(&yi, y + i, sizeof yi);
  return {static_cast<double>(sx * xi), static_cast<double>(sy * yi)};
}

bool finite(point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

// The four sides of a box, as half planes that keep the inside.
enum class side { left, right, bottom, top };
constexpr side sides[] = {side::left, side::right, side::bottom, side::top};

// How far p lies inside the side's half plane; negative outside.
double depth(const box& bx, side sd, point p) {
  switch (sd) {
    case side::left:
      return p.x - bx.x0;
    case side::right:
      return bx.x1 - p.x;
    case side::bottom:
      return p.y - bx.y0;
    case side::top:
      return bx.y1 - p.y;
  }
  return 0.0;
}

// Where the line through from and to crosses the side's line. The crossing is reckoned from the point from,
// by the slope, so that a far point (1e30 pixels away, say) costs no precision near the bitmap.
point crossing(const box& bx, side sd, point from, point to) {
  if (sd == side::left || sd == side::right) {
    const double c = sd == side::left ? bx.x0 : bx.x1;
    return {c, from.y + (c - from.x) * ((to.y - from.y) / (to.x - from.x))};
  }
  const double c = sd == side::bottom ? bx.y0 : bx.y1;
  return {from.x + (c - from.y) * ((to.x - from.x) / (to.y - from.y)), c};
}

// Clips the segment a-b to the box, moving each end that lies outside onto the box's edge. False when no part
// of the segment lies in the box.
bool clipsegment(point& a, point& b, const box& bx) {
  for (const side sd : sides) {
    const bool ain = depth(bx, sd, a) >= 0.0;
    const bool bin = depth(bx, sd, b) >= 0.0;
    if (!ain && !bin) return false;
    if (!ain) a = crossing(bx, sd, b, a);
    if (!bin) b = crossing(bx, sd, a, b);
  }
  return true;
}

// Clips a closed polygon to the box, one side at a time (Sutherland-Hodgman). Inside the box the result has
// the same winding number everywhere as the original, so its non-zero fill is the same there.
std::vector<point> clippolygon(std::vector<point> poly, const box& bx) {
  std::vector<point> out;
  for (const side sd : sides) {
    if (poly.empty()) break;
    out.clear();
    point prev = poly.back();
    bool previn = depth(bx, sd, prev) >= 0.0;
    for (const point p : poly) {
      const bool in = depth(bx, sd, p) >= 0.0;
      if (in != previn) out.push_back(in ? crossing(bx, sd, p, prev) : crossing(bx, sd, prev, p));
      if (in) out.push_back(p);
      prev = p;
      previn = in;
    }
    poly.swap(out);
  }
  return poly;
}

// The pen colour for the colour index: an entry of the table, entry 0 for an index outside it, black with no
// table.
void pencolor(double rgb[3]) {
  rgb[0] = rgb[1] = rgb[2] = 0.0;
  if (pen.ncolor <= 0) return;
  const int index = linecolor < pen.ncolor ? std::max(linecolor, 0) : 0;
  // The host's intensities are used as sent, but a value outside 0..1 or not a number is brought into range
  // here, since the drawing library converts it to an integer unchecked.
  for (int c = 0; c < 3; ++c) {
    const double v = static_cast<double>(pen.tcolor[3 * index + c]);
    rgb[c] = v > 0.0 ? std::min(v, 1.0) : 0.0;
  }
}

// The length of one period of the dash pattern in use; 0 for a solid line.
double dashperiod(const dashstyle& ds) {
  double period = 0.0;
  for (int k = 0; k < ds.count; ++k) period += ds.lengths[k];
  return period;
}

void report(cairo_t* cr) {
  const cairo_status_t status = cairo_status(cr);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "hx5:pathop: the bitmap no longer draws: %s.\n", cairo_status_to_string(status));
  }
}

void fillpolygon(cairo_t* cr, const platform::bitmap& bm, std::vector<point> poly) {
  const box far = grown(bm, farmargin);
  if (!std::all_of(poly.begin(), poly.end(), [&](point p) { return inside(far, p); })) {
    poly = clippolygon(std::move(poly), grown(bm, 1.0));
  }
  if (poly.size() < 3) return;
  cairo_new_path(cr);
  cairo_move_to(cr, poly[0].x, poly[0].y);
  for (std::size_t i = 1; i < poly.size(); ++i) cairo_line_to(cr, poly[i].x, poly[i].y);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
}

void strokesegments(cairo_t* cr, const platform::bitmap& bm, const std::vector<point>& pts,
                    const dashstyle& ds, double linewidth) {
  const double period = dashperiod(ds);
  const box visible = grown(bm, linewidth / 2.0 + 1.0);
  // The slot's curve tolerance of 20 pixels also makes the library drop every stroke narrower than about the
  // tolerance; the paths here are straight, so its default tolerance draws the same lines and drops none.
  cairo_save(cr);
  cairo_set_tolerance(cr, defaulttolerance);
  for (std::size_t i = 1; i < pts.size(); ++i) {
    point a = pts[i - 1];
    point b = pts[i];
    if (!finite(a) || !finite(b)) continue;
    const point start = a;
    if (!clipsegment(a, b, visible)) continue;
    // The pattern starts afresh at the segment's first point; a segment that begins outside the bitmap keeps
    // its phase where it enters.
    if (period > 0.0) {
      const double offset = std::fmod(std::hypot(a.x - start.x, a.y - start.y), period);
      cairo_set_dash(cr, ds.lengths, ds.count, offset);
    }
    cairo_new_path(cr);
    cairo_move_to(cr, a.x, a.y);
    cairo_line_to(cr, b.x, b.y);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

}  // namespace

int style(int lstyle, int lwidth, int lcolor, int ncol, const float* planes) {
  pen.linestyle = std::clamp(lstyle, 1, nstyles) - 1;
  pen.linewidth = std::max(lwidth, 0);
  linecolor = lcolor;

  const int n = std::max(ncol, 0);
  if (n > pen.ncolor || pen.ncolor == 0) {
    pen.tcolor.reset();
    pen.ncolor = 0;
    if (n > 0) {
      pen.tcolor.reset(new (std::nothrow) float[3 * static_cast<std::size_t>(n)]);
      if (pen.tcolor) pen.ncolor = n;
    }
  }
  if (n > 0 && n <= pen.ncolor && planes != nullptr) {
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        std::memcpy(&pen.tcolor[3 * static_cast<std::size_t>(i) + c],
                    planes + c * static_cast<std::size_t>(n) + i, sizeof(float));
      }
    }
  }
  return 0;
}

int pathop(bool fill, int npts, const float* x, const float* y) {
  if (cur < 0 || cur >= nslots || gv[cur] == nullptr || gc[cur] == nullptr) return 0;
  const platform::bitmap& bm = *gc[cur];
  cairo_t* cr = bm.context();

  // The pen is applied in full for every record, polygons included, as later requests may rely on it.
  const dashstyle& ds = linestyles[pen.linestyle];
  // A width of 0 asks for the thinnest line the device can show: one pixel.
  const double linewidth = pen.linewidth > 0 ? static_cast<double>(pen.linewidth) : 1.0;
  double rgb[3];
  pencolor(rgb);
  cairo_set_line_width(cr, linewidth);
  cairo_set_dash(cr, ds.lengths, ds.count, 0.0);
  cairo_set_source_rgba(cr, rgb[0], rgb[1], rgb[2], 1.0);

  if (npts < (fill ? 3 : 2) || x == nullptr || y == nullptr) return 0;

  const float sx = gv[cur]->sx();
  const float sy = gv[cur]->sy();
  std::vector<point> pts(static_cast<std::size_t>(npts));
  int bad = 0;
  for (int i = 0; i < npts; ++i) {
    pts[i] = load(x, y, i, sx, sy);
    if (!finite(pts[i])) ++bad;
  }

  if (fill) {
    // A polygon with a corner that is not a number has no defined outline, so none of it is painted.
    if (bad > 0) {
      std::fprintf(stderr, "hx5:pathop: polygon with %d corners not finite, not drawn.\n", bad);
    } else {
      fillpolygon(cr, bm, std::move(pts));
    }
  } else {
    // A segment with an end that is not a number is left out; the rest of the polyline is drawn.
    if (bad > 0)
      std::fprintf(stderr, "hx5:pathop: polyline with %d points not finite, their segments left out.\n", bad);
    strokesegments(cr, bm, pts, ds, linewidth);
  }
  report(cr);
  return 0;
}
