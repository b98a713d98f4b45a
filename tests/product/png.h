// A PNG file that a program wrote, read back for its pixels.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace product {

struct image {
  cairo_surface_t* s = nullptr;  // the picture, in Cairo's RGB24 or ARGB32
  explicit image(const std::string& path) : s(cairo_image_surface_create_from_png(path.c_str())) {}
  ~image() { cairo_surface_destroy(s); }
  image(const image&) = delete;
  image& operator=(const image&) = delete;
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(s); }
  int height() const { return cairo_image_surface_get_height(s); }
  // The pixel at (x, y) counted from the lower left, as 0xRRGGBB.
  std::uint32_t at(int x, int y) const {
    const unsigned char* row =
        cairo_image_surface_get_data(s) +
        static_cast<std::ptrdiff_t>(height() - 1 - y) * cairo_image_surface_get_stride(s);
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xffffff;
  }
  // How many pixels of the box of half-width r around (x, y) pass the test.
  template <typename F>
  int count(int x, int y, int r, F test) const {
    int n = 0;
    for (int j = y - r; j <= y + r; ++j)
      for (int i = x - r; i <= x + r; ++i)
        if (i >= 0 && j >= 0 && i < width() && j < height() && test(at(i, j))) ++n;
    return n;
  }
};

}  // namespace product
