// The crosshair overlay's drawing.

#include <cmath>

#include "cursor.h"
#include "windows.h"

float cx = 0;
float cy = 0;
float ox = 0;
float oy = 0;

namespace {

// Adds one segment to the path; a segment with a coordinate that is not finite (a zero-width view) is left
// out.
void segment(cairo_t* context, double x0, double y0, double x1, double y1) {
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
  cairo_move_to(context, x0, y0);
  cairo_line_to(context, x1, y1);
}

}  // namespace

void crosshair(cairo_t* context, int opts, float ax, float ay, platform::rect bounds) {
  if (context == nullptr) return;
  const float w = width;
  cairo_save(context);
  cairo_set_operator(context, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(context, 0, 0, bounds.w, bounds.h);
  cairo_fill(context);
  cairo_restore(context);
  if ((opts & cursoropt::crosshair) != 0) {
    cairo_new_path(context);
    const double y = w * cy;
    const double x = cx * w;
    segment(context, 0, y, w, y);
    segment(context, x, 0, x, (bounds.h / bounds.w) * static_cast<double>(w));
    if ((opts & cursoropt::rubberband) != 0) segment(context, w * ax, w * ay, x, y);
    cairo_set_source_rgba(context, 0, 0, 0, 1.0);
    cairo_stroke(context);
  }
  // A failure leaves the context in its error state, which the display pass that called reports once and
  // retries; a line here would repeat at every pointer move.
  cairo_surface_flush(cairo_get_target(context));
}
