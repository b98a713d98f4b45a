// Clipping of segments and polygons to a box, and polygon fills through the drawing library.

#include "requests.h"

#include <cstdio>

namespace drawing {

namespace {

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

}  // namespace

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

std::vector<point> clippolygon(const std::vector<point>& poly, const box& bx) {
  std::vector<point> in = poly;
  std::vector<point> out;
  for (const side sd : sides) {
    if (in.empty()) break;
    out.clear();
    point prev = in.back();
    bool previn = depth(bx, sd, prev) >= 0.0;
    for (const point p : in) {
      const bool pin = depth(bx, sd, p) >= 0.0;
      if (pin != previn) out.push_back(pin ? crossing(bx, sd, p, prev) : crossing(bx, sd, prev, p));
      if (pin) out.push_back(p);
      prev = p;
      previn = pin;
    }
    in.swap(out);
  }
  return in;
}

bool keepdrawing(platform::bitmap& bm) {
  const cairo_status_t status = cairo_status(bm.context());
  if (status == CAIRO_STATUS_SUCCESS) return true;
  std::fprintf(stderr, "hx5:pathop: the bitmap no longer draws: %s.\n", cairo_status_to_string(status));
  return false;
}

void fillpolygon(cairo_t* cr, const platform::bitmap& bm, std::span<const point> pts) {
  const box far = grown(bm, farmargin);
  const bool near = std::all_of(pts.begin(), pts.end(), [&](point p) { return inside(far, p); });
  const std::vector<point> clipped =
      near ? std::vector<point>{} : clippolygon(std::vector<point>(pts.begin(), pts.end()), grown(bm, 1.0));
  const std::span<const point> poly = near ? pts : std::span<const point>(clipped);
  if (poly.size() < 3) return;
  cairo_new_path(cr);
  cairo_move_to(cr, poly[0].x, poly[0].y);
  for (std::size_t i = 1; i < poly.size(); ++i) cairo_line_to(cr, poly[i].x, poly[i].y);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
}

}  // namespace drawing
