// Off-screen bitmaps as Cairo image surfaces, flipped once so that user space has y pointing up, and the
// geometry that drawing into them uses.

#include <cmath>

#include "platform.h"

namespace platform {

namespace {

// A drawing context on surface, height pixels high, with the one flip: user y up from the bottom row,
// device y down from the top row. Null when the library cannot make it.
cairo_t* flipped(cairo_surface_t* surface, int height) {
  cairo_t* cr = cairo_create(surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    return nullptr;
  }
  cairo_matrix_t flip;
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, height);
  cairo_set_matrix(cr, &flip);
  return cr;
}

}  // namespace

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
  cairo_t* cr = flipped(surface, height);
  if (cr == nullptr) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return std::unique_ptr<bitmap>(new bitmap(surface, cr, width, height));
}

bool bitmap::renew() {
  if (cairo_status(cr_) == CAIRO_STATUS_SUCCESS) return true;
  cairo_t* cr = flipped(surface_, height_);
  if (cr == nullptr) return false;
  cairo_destroy(cr_);
  cr_ = cr;
  return true;
}

bitmap::bitmap(cairo_surface_t* surface, cairo_t* cr, int width, int height)
    : surface_(surface), cr_(cr), width_(width), height_(height) {}

bitmap::~bitmap() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

unsigned char* bitmap::data() const {
  return cairo_image_surface_get_data(surface_);
}
int bitmap::stride() const {
  return cairo_image_surface_get_stride(surface_);
}
void bitmap::markdirty() const {
  cairo_surface_mark_dirty(surface_);
}
void bitmap::flush() const {
  cairo_surface_flush(surface_);
}

bool rectcontains(rect r, point p) {
  return p.x >= r.x && p.x < r.x + r.w && p.y >= r.y && p.y < r.y + r.h;
}

void drawimage(cairo_t* context, rect dest, cairo_surface_t* image) {
  if (context == nullptr || image == nullptr || !(dest.w > 0 && dest.h > 0)) return;
  const int iw = cairo_image_surface_get_width(image);
  const int ih = cairo_image_surface_get_height(image);
  if (iw <= 0 || ih <= 0) return;
  cairo_save(context);
  const std::unique_ptr<cairo_pattern_t, decltype(&cairo_pattern_destroy)> owner(
      cairo_pattern_create_for_surface(image), &cairo_pattern_destroy);
  cairo_pattern_t* pattern = owner.get();
  // User space is y up and the image's rows run from the top down, so the pattern matrix flips it back:
  // user (x, y) lands on image pixel ((x - left) * iw / w, (top - y) * ih / h).
  const double kx = iw / dest.w;
  const double ky = ih / dest.h;
  cairo_matrix_t m;
  cairo_matrix_init(&m, kx, 0, 0, -ky, -dest.x * kx, (dest.y + dest.h) * ky);
  cairo_pattern_set_matrix(pattern, &m);
  // One image pixel per device pixel copies exactly; a scaled image is filtered.
  const bool exact = iw == dest.w && ih == dest.h;
  cairo_pattern_set_filter(pattern, exact ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  // The filter reads past the image's edges; padding keeps the edge pixels from fading into transparency.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_source(context, pattern);
  cairo_rectangle(context, dest.x, dest.y, dest.w, dest.h);
  cairo_fill(context);
  cairo_restore(context);
}

}  // namespace platform
