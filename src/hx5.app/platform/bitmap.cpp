// Off-screen bitmaps as Cairo image surfaces, flipped once so that user space has y pointing up.

#include <cmath>

#include "platform.h"

namespace platform {

std::unique_ptr<bitmap> bitmap::create(double w, double h) {
  if (!(w >= 1.0 && h >= 1.0 && w < maxside + 1.0 && h < maxside + 1.0)) return nullptr;
  const int width = static_cast<int>(w);
  const int height = static_cast<int>(h);
  if (4ll * width * height > maxbytes) return nullptr;

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // The one flip: user y up from the bottom row, device y down from the top row.
  cairo_matrix_t flip;
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, height);
  cairo_set_matrix(cr, &flip);
  return std::unique_ptr<bitmap>(new bitmap(surface, cr, width, height));
}

bitmap::bitmap(cairo_surface_t* surface, cairo_t* cr, int width, int height)
    : surface_(surface), cr_(cr), width_(width), height_(height) {}

bitmap::~bitmap() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

unsigned char* bitmap::data() const { return cairo_image_surface_get_data(surface_); }
int bitmap::stride() const { return cairo_image_surface_get_stride(surface_); }
void bitmap::markdirty() const { cairo_surface_mark_dirty(surface_); }
void bitmap::flush() const { cairo_surface_flush(surface_); }

}  // namespace platform
