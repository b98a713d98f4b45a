// The session's requests, each checked: the display's metrics, opening a slot, drawing and showing.

#include <string>

#include "demo.h"
#include "hx5host.hpp"

namespace hx5demo {

// Covers only the call itself; the server's own answer arrives separately in result, so callers
// run this first and expect() after it.
void check(const hx5host::status& st, const char* doing) {
  if (!st) throw failure{std::string(doing) + ": " + st.message};
}

void expect(std::int32_t result, const char* doing) {
  if (result != 0) throw failure{std::string(doing) + ": the server answered " + std::to_string(result)};
}

// f must hold floating-point conversions for at most two doubles, which is why even a window
// number is printed with %.0f; text beyond 127 characters is cut off.
std::string fmt(const char* f, double a, double b) {
  char s[128];
  std::snprintf(s, sizeof s, f, a, b);
  return s;
}

void demo::run() {
  hx5host::displaymetrics m;
  check(s_.gd(m), "gd");
  expect(m.result, "gd");
  j_.say(fmt("display: %.0f pixels wide, height over width %.4f", m.width, m.aspect));
  // The pens come before the windows because the colour bar fills with indices from barbase up.
  pentable();
  curveswindow();
  rasterwindow();
  cursorstep();
  snapshots();
}

// slot counts from 0. Callers scale their panels' y coordinates by the returned ratio.
float demo::open(int slot, const hx5host::rect& where) {
  std::int32_t result = 0;
  check(s_.cr(slot, where, result), "cr");
  expect(result, "cr");
  hx5host::windowaspect a;
  check(s_.gr(slot, a), "gr");
  expect(a.result, "gr");
  check(s_.er(slot, result), "er");
  expect(result, "er");
  j_.say(fmt("window %.0f opened (cr, gr, er): height over width %.4f", slot + 1, a.aspect));
  return a.aspect;
}

void demo::draw(const shapes& sh, const char* what) {
  std::int32_t result = 0;
  // All fills go out before any line, whatever order the shapes were added in, so outlines and
  // curves land on top of the polygons.
  if (!sh.fills.empty()) {
    check(s_.fi(sh.fills, result), "fi");
    expect(result, "fi");
  }
  if (!sh.lines.empty()) {
    check(s_.dr(sh.lines, result), "dr");
    expect(result, "dr");
  }
  j_.say(std::string(what) + ": " + std::to_string(sh.fills.size()) + " polygons (fi), " +
         std::to_string(sh.lines.size()) + " polylines (dr)");
}

void demo::show() {
  std::int32_t result = 0;
  check(s_.fl(result), "fl");
  expect(result, "fl");
}

}  // namespace hx5demo
