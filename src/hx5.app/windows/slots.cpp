// The slot table and the display metrics.

#include "windows.h"

// The windows take ownership of the views through setContentView, so these entries must be nulled
// on closing or they would dangle.
KETView* gv[nslots] = {};
KETView* cv[nslots] = {};
std::unique_ptr<platform::bitmap> gc[nslots];
unsigned char wvis[nslots] = {};
int cur = 0;
float width = 0;
float height = 0;

void gcprep(cairo_t* context) {
  if (context == nullptr) return;
  cairo_set_antialias(context, CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_line_join(context, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(context, CAIRO_LINE_CAP_BUTT);
}
