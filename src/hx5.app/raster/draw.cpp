// The drawing of a finished image into a bitmap, through the rasteriser's nearest-pixel scaling.

#include <pixman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "internal.h"
#include "workers.h"

namespace {

struct pixmanunref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using pixmanimage = std::unique_ptr<pixman_image_t, pixmanunref>;

}  // namespace

namespace image {

void draw(const platform::bitmap* bm, const imagelayout& g, unsigned char* pixels) {
  if (bm == nullptr) return;
  const double w = g.xpmx - g.xpmn;
  const double h = g.ypmx - g.ypmn;
  if (!(w > 0 && h > 0)) return;

  // The rectangle in device space, whose y runs down from the top row.
  const double x0 = g.xpmn;
  const double x1 = x0 + w;
  const double y0 = bm->height() - (static_cast<double>(g.ypmn) + h);
  const double y1 = bm->height() - static_cast<double>(g.ypmn);
  const auto first = [](double edge, int size) {
    return static_cast<int>(std::clamp(std::ceil(edge - 0.5), 0.0, static_cast<double>(size)));
  };
  const int px0 = first(x0, bm->width());
  const int px1 = first(x1, bm->width());
  const int py0 = first(y0, bm->height());
  const int py1 = first(y1, bm->height());
  if (px0 >= px1 || py0 >= py1) return;

  // Only the part of the image that the covered pixels sample is handed over, with a pixel to spare on each
  // side for the rasteriser's fixed-point rounding, so that its coordinates stay small for any image size.
  const double ux = g.bw / w;
  const double uy = g.bh / h;
  const auto span = [](double from, double to, double scale, int size, int& lo, int& hi) {
    lo = static_cast<int>(std::clamp(std::floor(from * scale) - 1.0, 0.0, size - 1.0));
    hi = static_cast<int>(std::clamp(std::floor(to * scale) + 2.0, lo + 1.0, static_cast<double>(size)));
  };
  int u0 = 0, u1 = 0, v0 = 0, v1 = 0;
  span(px0 + 0.5 - x0, px1 - 0.5 - x0, ux, g.bw, u0, u1);
  span(py0 + 0.5 - y0, py1 - 0.5 - y0, uy, g.bh, v0, v1);

  // Sampling positions are taken relative to the first covered pixel, which keeps the translation small.
  pixman_f_transform ft = {};
  ft.m[0][0] = ux;
  ft.m[0][2] = (px0 - x0) * ux - u0;
  ft.m[1][1] = uy;
  ft.m[1][2] = (py0 - y0) * uy - v0;
  ft.m[2][2] = 1;
  pixman_transform t;
  if (!pixman_transform_from_pixman_f_transform(&t, &ft)) {
    std::fprintf(stderr, "hx5:raster: an image of %d by %d pixels cannot be scaled to %g by %g.\n", g.bw,
                 g.bh, w, h);
    return;
  }

  // The rasteriser reads the bytes 0, red, green, blue natively (as b8g8r8x8 on a little-endian machine), but
  // only on its general path: 7 ms for a 1280 by 768 image, where reversing the bytes of each pixel first
  // (0.5 ms) lets it take its scaling fast path (0.5 ms). The buffer is consumed here, so it is turned in
  // place, in bands of rows on the worker threads.
  const int rowbytes = g.bw * 4;
  unsigned char* const part = pixels + (static_cast<std::size_t>(v0) * g.bw + u0) * 4;
  if constexpr (std::endian::native == std::endian::little) {
    const int rows = v1 - v0;
    const int bands = image::bands(rows, static_cast<long long>(rows) * (u1 - u0), workers::size());
    auto turn = [&](int b, int) {
      for (int v = rows * b / bands; v < rows * (b + 1) / bands; ++v) {
        unsigned char* p = part + static_cast<std::size_t>(v) * rowbytes;
        for (int u = 0; u < u1 - u0; ++u, p += 4) {
          std::uint32_t word;
          std::memcpy(&word, p, 4);
          word = __builtin_bswap32(word);
          std::memcpy(p, &word, 4);
        }
      }
    };
    workers::run(bands, turn);
  }

  // Bands of bitmap rows are scaled on the worker threads, each through images of its own, since the
  // rasteriser keeps state in an image as it uses it. The source row of a bitmap row is the transform of the
  // row's centre, stepped from the first row of the composite by the exact fixed-point scale, and the
  // transform's rounding is the same for every row, so a band that starts at row y with the source offset
  // y - py0 samples the rows that one composite of the whole rectangle would.
  bm->flush();
  const int rows = py1 - py0;
  const int bands = image::bands(rows, static_cast<long long>(rows) * (px1 - px0), workers::size());
  std::atomic<bool> failed = false;
  auto scale = [&](int b, int) {
    const int from = py0 + rows * b / bands;
    const int to = py0 + rows * (b + 1) / bands;
    pixmanimage src(pixman_image_create_bits(PIXMAN_x8r8g8b8, u1 - u0, v1 - v0,
                                             reinterpret_cast<std::uint32_t*>(part), rowbytes));
    pixmanimage dst(pixman_image_create_bits(PIXMAN_a8r8g8b8, bm->width(), bm->height(),
                                             reinterpret_cast<std::uint32_t*>(bm->data()), bm->stride()));
    if (!src || !dst || !pixman_image_set_transform(src.get(), &t)) {
      failed = true;
      return;
    }
    pixman_image_set_filter(src.get(), PIXMAN_FILTER_NEAREST, nullptr, 0);
    pixman_image_set_repeat(src.get(), PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src.get(), nullptr, dst.get(), 0, from - py0, 0, 0, px0, from,
                             px1 - px0, to - from);
  };
  workers::run(bands, scale);
  if (failed)
    std::fprintf(stderr, "hx5:raster: no memory to draw an image of %d by %d pixels; parts are missing.\n",
                 g.bw, g.bh);
  bm->markdirty();
  bm->changes().add({px0, py0, px1, py1}, bm->width(), bm->height());
  const cairo_status_t surface = cairo_surface_status(bm->surface());
  const cairo_status_t context = cairo_status(bm->context());
  if (surface != CAIRO_STATUS_SUCCESS || context != CAIRO_STATUS_SUCCESS)
    std::fprintf(stderr, "hx5:raster: the bitmap reports %s.\n",
                 cairo_status_to_string(surface != CAIRO_STATUS_SUCCESS ? surface : context));
}

}  // namespace image
