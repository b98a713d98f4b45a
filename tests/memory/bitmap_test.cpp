// A slot's bitmap after a drawing has left the drawing library's context or surface in its error state, as
// one that runs out of memory does: the next context that the bitmap hands out draws again, into the same
// pixels, with the flip and the drawing state it was prepared with.

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "platform.h"

namespace {

// The drawing state the bitmap is prepared with: anything that a fresh context would not have by itself.
void prep(cairo_t* cr) {
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
}

// The pixel at column x of the bitmap's bottom row, as the 32-bit premultiplied ARGB value the library keeps.
std::uint32_t bottom(const platform::bitmap& b, int x) {
  b.flush();
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + static_cast<std::ptrdiff_t>(b.height() - 1) * b.stride() + 4 * x, sizeof v);
  return v;
}

// Fills the one pixel whose lower left corner is (x, 0) in user space, y up.
void dot(cairo_t* cr, int x, double r, double g, double b) {
  cairo_set_source_rgba(cr, r, g, b, 1.0);
  cairo_rectangle(cr, x, 0, 1, 1);
  cairo_fill(cr);
}

TEST(BitmapInErrorState, TheNextContextDrawsIntoTheSamePixels) {
  struct caseof {
    const char* what;
    std::function<void(platform::bitmap&)> breakit;
    bool surfacebroken;  // the surface itself is left in its error state, not only the context
  };
  const caseof cases[] = {
      {"a context in its error state", [](platform::bitmap& b) { cairo_restore(b.context()); }, false},
      {"a surface in its error state",
       [](platform::bitmap& b) {
         // Drawing onto a finished surface puts the surface itself into its error state, as a failed
         // allocation inside a drawing does.
         cairo_surface_finish(b.surface());
         dot(b.context(), 3, 0, 1, 0);
       },
       true},
  };
  for (const caseof& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = platform::bitmap::create(8, 4);
    ASSERT_NE(b, nullptr);
    b->prepare(prep);
    dot(b->context(), 0, 1, 0, 0);
    ASSERT_EQ(bottom(*b, 0), 0xffff0000u);

    cairo_t* broken = b->context();
    cairo_surface_t* brokensurface = b->surface();
    c.breakit(*b);
    ASSERT_NE(cairo_status(broken), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(brokensurface) != CAIRO_STATUS_SUCCESS, c.surfacebroken);

    cairo_t* cr = b->context();
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_surface_status(b->surface()), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_get_line_join(cr), CAIRO_LINE_JOIN_ROUND);
    EXPECT_EQ(cairo_get_line_cap(cr), CAIRO_LINE_CAP_SQUARE);
    dot(cr, 1, 0, 0, 1);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    // The first dot is kept and the new one lands beside it, in the bottom row: same pixels, same flip.
    EXPECT_EQ(bottom(*b, 0), 0xffff0000u);
    EXPECT_EQ(bottom(*b, 1), 0xff0000ffu);
    EXPECT_EQ(bottom(*b, 2), 0u);
  }
}

}  // namespace
