// Off-screen bitmaps: pixels of their own under Cairo image surfaces, flipped once so that user space has y
// pointing up, and the geometry that drawing into them uses. The pixels lie in memory shared with the X
// server where it can read it (sharedmemory.cpp).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "xaccess.h"

namespace platform {

bool roomfor(std::size_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  // The first number of statm is the address space in use, in pages.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[64] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return true;
  const unsigned long long used =
      std::strtoull(text, nullptr, 10) * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  return used + bytes + headroom <= limit.rlim_cur;
}

namespace {

// A slot's bitmap is painted whole as soon as it is made (its page is erased white), so its pages are all
// written at once: asked for in one call they come in a fraction of the time that a fault for each takes.
// A kernel without the call, or without the memory just now, leaves them to their faults.
void prefault(unsigned char* p, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const auto to = reinterpret_cast<std::uintptr_t>(p) + bytes;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

}  // namespace

std::unique_ptr<bitmap> bitmap::create(double w, double h) {
  if (!(w >= 1.0 && h >= 1.0 && w < maxside + 1.0 && h < maxside + 1.0)) return nullptr;
  const int width = static_cast<int>(w);
  const int height = static_cast<int>(h);
  if (4ll * width * height > maxbytes) return nullptr;
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  if (stride <= 0) return nullptr;

  // Zeroed pages, shared with the X server where it can read them, else from the system's heap.
  const std::size_t bytes = static_cast<std::size_t>(stride) * height;
  if (!roomfor(bytes)) return nullptr;
  freepixels owner;
  unsigned char* memory = xaccess::sharedpixels(bytes, owner);
  if (memory == nullptr) memory = static_cast<unsigned char*>(std::calloc(bytes, 1));
  std::unique_ptr<unsigned char[], freepixels> pixels(memory, owner);
  if (!pixels) return nullptr;
  // The X server is handed what it has been asked so far (a new window and its pixmaps, which it clears)
  // before the pages are faulted in, so that it does that work meanwhile rather than after.
  if (xs.dpy != nullptr && !xs.leaving) XFlush(xs.dpy);
  prefault(pixels.get(), bytes);
  std::unique_ptr<bitmap> made(new (std::nothrow) bitmap(std::move(pixels), width, height, stride));
  if (!made || !made->renew()) return nullptr;
  return made;
}

void bitmap::freepixels::operator()(unsigned char* p) const {
  if (segment != 0)
    xaccess::freesharedpixels(p, *this);
  else if (bytes != 0)
    ::munmap(p, bytes);
  else
    std::free(p);
}

bitmap::bitmap(std::unique_ptr<unsigned char[], freepixels> pixels, int width, int height, int stride)
    : pixels_(std::move(pixels)), width_(width), height_(height), stride_(stride) {
  // A new bitmap is all new to whatever shows it.
  markall();
}

bitmap::~bitmap() {
  if (cr_ != nullptr) cairo_destroy(cr_);
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

bool bitmap::renew() const {
  if (surface_ == nullptr || cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_t* s =
        cairo_image_surface_create_for_data(pixels_.get(), CAIRO_FORMAT_ARGB32, width_, height_, stride_);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      return false;
    }
    // The context on the old surface goes with it.
    if (cr_ != nullptr) cairo_destroy(cr_);
    cr_ = nullptr;
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = s;
  }
  if (cr_ == nullptr || cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(surface_);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      cairo_destroy(cr);
      return false;
    }
    // The one flip: user y up from the bottom row, device y down from the top row.
    cairo_matrix_t flip;
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, height_);
    cairo_set_matrix(cr, &flip);
    if (prep_ != nullptr) prep_(cr);
    if (cr_ != nullptr) cairo_destroy(cr_);
    cr_ = cr;
  }
  return true;
}

cairo_t* bitmap::context() const {
  settle();
  renew();
  blank_ = false;
  return cr_;
}

cairo_surface_t* bitmap::surface() const {
  settle();
  renew();
  blank_ = false;
  return surface_;
}

void bitmap::prepare(void (*prep)(cairo_t*)) {
  prep_ = prep;
  if (prep_ != nullptr) prep_(context());
}

// Neither renews: a caller may hold the context across them. On a surface in its error state both do nothing,
// and the fresh surface that replaces it keeps no state of its own about the pixels.
void bitmap::markdirty() const {
  blank_ = false;
  cairo_surface_mark_dirty(surface_);
}
void bitmap::flush() const {
  cairo_surface_flush(surface_);
}

void bitmap::mark(double x0, double y0, double x1, double y1) const {
  blank_ = false;
  // Not a number (a drawing of points that are not) marks nothing; infinities are clipped below.
  if (!(x0 <= x1 && y0 <= y1)) return;
  const auto clamp = [](double v, int hi) { return v <= 0 ? 0 : v >= hi ? hi : static_cast<int>(v); };
  changes_.add({clamp(std::floor(x0), width_), clamp(std::floor(height_ - y1), height_),
                clamp(std::ceil(x1), width_), clamp(std::ceil(height_ - y0), height_)},
               width_, height_);
}

void bitmap::markall() const {
  blank_ = false;
  changes_.clear();
  changes_.add({0, 0, width_, height_}, width_, height_);
}

namespace {

long long area(const damage::box& b) {
  return static_cast<long long>(b.x1 - b.x0) * (b.y1 - b.y0);
}

damage::box joined(const damage::box& a, const damage::box& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Pixels that a merged box may waste beyond what its two parts hold.
constexpr long long mergeslack = 32 * 32;

}  // namespace

void damage::add(box b, int w, int h) {
  b = {std::max(b.x0, 0), std::max(b.y0, 0), std::min(b.x1, w), std::min(b.y1, h)};
  if (b.x0 >= b.x1 || b.y0 >= b.y1) return;
  // Merging may make the grown box overlap another one much, so it is taken out and added again.
  for (int i = 0; i < count_; ++i) {
    const box u = joined(boxes_[i], b);
    if (area(u) <= area(boxes_[i]) + area(b) + mergeslack) {
      boxes_[i] = boxes_[--count_];
      add(u, w, h);
      return;
    }
  }
  if (count_ < maxboxes) {
    boxes_[count_++] = b;
    return;
  }
  int best = 0;
  for (int i = 1; i < count_; ++i)
    if (area(joined(boxes_[i], b)) - area(boxes_[i]) < area(joined(boxes_[best], b)) - area(boxes_[best]))
      best = i;
  const box u = joined(boxes_[best], b);
  boxes_[best] = boxes_[--count_];
  add(u, w, h);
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
