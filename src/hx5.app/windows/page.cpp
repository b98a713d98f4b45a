// Page operations: erase, flush and the two proportion queries.

#include <cstdio>

#include "windows.h"

namespace {

bool inrange(int window) {
  return window >= 0 && window < nslots;
}

// A closed slot gives a rectangle with zero sides, so getrootsize divides 0 by 0 and stores NaN.
platform::rect mainbounds(int window) {
  return gv[window] != nullptr ? gv[window]->bounds() : platform::rect{};
}

}  // namespace

int erase(int window) {
  if (!inrange(window)) return -1;
  if (!gc[window]) return 0;
  // A page still white throughout from its last erase is left as it is: filling it would change no pixel, and
  // marking it would send the whole page to the screen again (a host's first er, just after its cr, say).
  if (gc[window]->blank()) return 0;
  cairo_t* context = gc[window]->context();
  const platform::rect b = mainbounds(window);
  cairo_set_source_rgba(context, 1.0, 1.0, 1.0, 1.0);
  cairo_rectangle(context, b.x, b.y, b.w, b.h);
  cairo_fill(context);
  gc[window]->flush();
  gc[window]->markall();
  if (cairo_status(context) != CAIRO_STATUS_SUCCESS)
    std::fprintf(stderr, "hx5:erase: drawing failed: %s\n", cairo_status_to_string(cairo_status(context)));
  else if (b.x <= 0 && b.y <= 0 && b.x + b.w >= gc[window]->width() && b.y + b.h >= gc[window]->height())
    gc[window]->markblank();
  return 0;
}

int flush(int window) {
  if (!inrange(window)) return -1;
  if (gc[window]) gc[window]->flush();
  if (gv[window] == nullptr) return 0;
  // What was drawn since the last fl is shown, and only that; a bitmap that the view scales is shown whole.
  const platform::rect b = gv[window]->bounds();
  // The recorded boxes are in bitmap pixels and would land wrongly on a view of another size.
  if (!gc[window] || gc[window]->width() != b.w || gc[window]->height() != b.h) {
    gv[window]->setNeedsDisplay(true);
    return 0;
  }
  platform::damage& drawn = gc[window]->changes();
  for (int i = 0; i < drawn.count(); ++i) {
    const platform::damage::box& d = drawn[i];
    // Boxes count rows from the top, the view from the bottom: in a view 400 high, rows 10 to 30
    // become y 370 with height 20.
    gv[window]->setNeedsDisplayInRect({static_cast<double>(d.x0), b.h - d.y1,
                                       static_cast<double>(d.x1 - d.x0), static_cast<double>(d.y1 - d.y0)});
  }
  // Without this, later flushes would mark the same boxes again.
  drawn.clear();
  return 0;
}

int getrootsize(int window, float* aspect) {
  if (!inrange(window)) return -1;
  const platform::rect b = mainbounds(window);
  *aspect = static_cast<float>(b.h / b.w);
  return 0;
}

int getratio(float* out) {
  out[0] = width;
  out[1] = height / width;
  return 0;
}
