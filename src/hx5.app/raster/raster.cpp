// Raster images: the header and chunk requests, bilinear resampling, the colour ramp and the scaled drawing.

#include "raster.h"

#include <pixman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "hx5/wire.h"
#include "windows.h"
#include "workers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

namespace wire = hx5::wire;

// One ramp entry, laid out as the header carries it.
struct entry {
  float value;  // data value at which this colour holds
  float red;    // components, nominally 0 to 1
  float green;
  float blue;
};
static_assert(sizeof(entry) == wire::rh::entry, "a ramp entry is four packed floats");

// What the colour arithmetic needs of one bracket, worked out once per header. Bracket k, for k from 1 to
// ntab - 1, lies between entries k - 1 and k; bracket ntab is the last entry alone, for values above every
// entry. The differences are the ones the per-pixel arithmetic would form, so results are unchanged.
struct bracket {
  float base;     // value of the lower entry
  float span;     // upper value less lower value
  float low[3];   // lower entry's red, green and blue
  float rise[3];  // upper entry's components less the lower entry's
};

// The fewest pixels worth a band of their own on another thread: about the work of waking one.
constexpr long long bandpixels = 16384;

// The most bytes of row buffers that the worker threads may take beyond the one the image's limit counts.
constexpr long long maxbandbytes = 64ll << 20;

// Buckets of equal width over the ramp's values, each pointing at the bracket where it begins.
constexpr int nbuckets = 1024;

// A pixel outside the data: the ignored byte, then red, green and blue at full.
constexpr unsigned char white[4] = {0x00, 0xFF, 0xFF, 0xFF};

// The module's state: the colour ramp and the one assembly.
struct state {
  entry ct[maxramp] = {};                 // ramp entries as the last header sent them
  int ntab = 0;                           // ramp entries in use
  bool sorted = false;                    // values of entries 1 on ascend, so bisection finds the bracket
  float keys[maxramp] = {};               // for bisection: values of entries 1 on, then infinity to the end
  int buckets = 0;                        // buckets in use, 0 when the ramp has no span to divide
  float bucketlow = 0;                    // value of entry 1, where bucket 0 begins
  float bucketscale = 0;                  // buckets per unit of value
  int bucketstart[nbuckets] = {};         // the bracket of each bucket's lower boundary
  bracket brackets[maxramp + 1] = {};     // brackets 1 to ntab; index 0 unused
  bool inactive = true;                   // true while no assembly is in progress
  imagelayout g;                          // geometry of the image being assembled
  int ndat = 0;                           // values expected
  int nrem = 0;                           // values still missing
  std::unique_ptr<float[]> zdat;          // the grid values in arrival order
  std::unique_ptr<unsigned char[]> bmap;  // the image's pixels: reserved by the header, filled at completion
};

state s;

// The low 8 bits of p rounded to the nearest integer, ties to even. Rounding a float is exact in double, so
// this equals rounding p widened to double. A p at or beyond 2^31 in magnitude is a multiple of 256 and gives
// 0; so does a p that is not finite.
unsigned char tobyte(float p) {
#if defined(__SSE2__)
  // The conversion answers 0x80000000 for every p it cannot represent, whose low byte is 0.
  return static_cast<unsigned char>(_mm_cvtss_si32(_mm_set_ss(p)));
#else
  if (!(std::fabs(p) < 2147483648.0f)) return 0;
  return static_cast<unsigned char>(std::lrint(p));
#endif
}

// Colours the pixel with the value v in bracket b.
inline void colour(const bracket& b, float v, unsigned char* pixel) {
  float t = v - b.base;
  if (b.span > 0) t = t / b.span;
  pixel[0] = 0;
  pixel[1] = tobyte(255.0f * (b.low[0] + t * b.rise[0]));
  pixel[2] = tobyte(255.0f * (b.low[1] + t * b.rise[1]));
  pixel[3] = tobyte(255.0f * (b.low[2] + t * b.rise[2]));
}

// The bracket of v: the first entry k from 1 on whose value is at least v, or ntab when there is none.
int linear(float v) {
  int k = 1;
  while (k < s.ntab && !(s.ct[k].value >= v)) ++k;
  return k;
}

// The same bracket by bisection; only for an ascending ramp and a v that is a number. The search always runs
// over the whole padded key table, a fixed number of halvings with no branch on the data, which noisy data
// would mispredict half the time; the padding never compares below v, so the answer stays at most ntab.
int bisect(float v) {
  const float* keys = s.keys;
  int lo = 0;
  int n = maxramp - 1;
  while (n > 1) {
    const int half = n / 2;
    lo = keys[lo + half] < v ? lo + half : lo;
    n -= half;
  }
  return 1 + lo + (keys[lo] < v ? 1 : 0);
}

// The bracket of v in an ascending ramp, by its bucket: the bucket's bracket moved up or down to the right
// one. An evenly spaced ramp needs a step or none; for a ramp crowded in places, where more steps would be
// needed, bisection takes over.
inline int find(float v) {
  if (s.buckets == 0) return bisect(v);
  if (!(v > s.bucketlow)) return 1;
  const float t = (v - s.bucketlow) * s.bucketscale;
  int k = s.bucketstart[t < static_cast<float>(s.buckets) ? static_cast<int>(t) : s.buckets - 1];
  for (int steps = 0; steps < 8; ++steps) {
    if (k < s.ntab && s.ct[k].value < v)
      ++k;
    else if (k > 1 && s.ct[k - 1].value >= v)
      --k;
    else
      return k;
  }
  return bisect(v);
}

// Whether k is still the bracket of v in an ascending ramp: every entry from 1 below k is below v, and entry
// k, if there is one, is not.
inline bool holds(int k, float v) {
  return (k == 1 || s.ct[k - 1].value < v) && (k == s.ntab || s.ct[k].value >= v);
}

// Loads the ramp of n entries (0..maxramp) that starts at ramp and works out its brackets.
void loadramp(const unsigned char* ramp, int n) {
  std::memcpy(s.ct, ramp, static_cast<std::size_t>(n) * sizeof(entry));
  s.ntab = n;
  s.sorted = true;
  for (int k = 2; k < n; ++k)
    if (!(s.ct[k - 1].value <= s.ct[k].value)) s.sorted = false;
  for (int k = 1; k < maxramp; ++k) s.keys[k - 1] = k < n ? s.ct[k].value : HUGE_VALF;
  s.keys[maxramp - 1] = HUGE_VALF;
  s.buckets = 0;
  if (s.sorted && n >= 3) {
    const float low = s.ct[1].value;
    const float high = s.ct[n - 1].value;
    const float scale = static_cast<float>(nbuckets) / (high - low);
    if (std::isfinite(low) && std::isfinite(high) && high > low && std::isfinite(scale) && scale > 0) {
      s.buckets = nbuckets;
      s.bucketlow = low;
      s.bucketscale = scale;
      for (int b = 0; b < nbuckets; ++b) s.bucketstart[b] = bisect(low + static_cast<float>(b) / scale);
    }
  }
  for (int k = 1; k <= n; ++k) {
    const entry& lo = s.ct[k < n ? k - 1 : n - 1];
    const entry& up = s.ct[k < n ? k : n - 1];
    s.brackets[k] = {lo.value,
                     up.value - lo.value,
                     {lo.red, lo.green, lo.blue},
                     {up.red - lo.red, up.green - lo.green, up.blue - lo.blue}};
  }
}

// Ends the assembly in progress, if any, and frees its storage.
void drop() {
  s.inactive = true;
  s.zdat.reset();
  s.bmap.reset();
  s.ndat = 0;
  s.nrem = 0;
}

// Whether window names an open slot.
bool isopen(int window) {
  return window >= 0 && window < nslots && gv[window] != nullptr && wvis[window] == 1;
}

// The grid cell that the sampling position f falls in, counted along a side of n nodes: trunc(f) when f is a
// number at least 0 and the cell has a node beyond it, otherwise -1.
inline int cell(float f, int n) {
  if (!(f >= 0.0f && f < 2147483648.0f)) return -1;
  const int c = static_cast<int>(f);
  return c < n - 1 ? c : -1;
}

struct pixmanunref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using pixmanimage = std::unique_ptr<pixman_image_t, pixmanunref>;

// Draws the finished image of geometry g from pixels into the bitmap, scaled to the plot rectangle with the
// nearest pixel and no blending, and leaves pixels in the rasteriser's byte order. A bitmap pixel is covered
// when its centre lies inside the rectangle.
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

  // The rasteriser reads the bytes 0, red, green, blue natively (as b8g8r8x8 on a little-endian machine), but
  // only on its general path: 7 ms for a 1280 by 768 image, where reversing the bytes of each pixel first
  // (0.5 ms) lets it take its scaling fast path (0.5 ms). The buffer is consumed here, so it is turned in
  // place.
  const int rowbytes = g.bw * 4;
  unsigned char* const part = pixels + (static_cast<std::size_t>(v0) * g.bw + u0) * 4;
  if constexpr (std::endian::native == std::endian::little) {
    for (int v = 0; v < v1 - v0; ++v) {
      unsigned char* p = part + static_cast<std::size_t>(v) * rowbytes;
      for (int u = 0; u < u1 - u0; ++u, p += 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        word = __builtin_bswap32(word);
        std::memcpy(p, &word, 4);
      }
    }
  }
  pixmanimage src(pixman_image_create_bits(PIXMAN_x8r8g8b8, u1 - u0, v1 - v0,
                                           reinterpret_cast<std::uint32_t*>(part), rowbytes));
  bm->flush();
  pixmanimage dst(pixman_image_create_bits(PIXMAN_a8r8g8b8, bm->width(), bm->height(),
                                           reinterpret_cast<std::uint32_t*>(bm->data()), bm->stride()));
  if (!src || !dst) {
    std::fprintf(stderr, "hx5:raster: no memory to draw an image of %d by %d pixels.\n", g.bw, g.bh);
    return;
  }

  // Sampling positions are taken relative to the first covered pixel, which keeps the translation small.
  pixman_f_transform ft = {};
  ft.m[0][0] = ux;
  ft.m[0][2] = (px0 - x0) * ux - u0;
  ft.m[1][1] = uy;
  ft.m[1][2] = (py0 - y0) * uy - v0;
  ft.m[2][2] = 1;
  pixman_transform t;
  if (!pixman_transform_from_pixman_f_transform(&t, &ft) || !pixman_image_set_transform(src.get(), &t)) {
    std::fprintf(stderr, "hx5:raster: an image of %d by %d pixels cannot be scaled to %g by %g.\n", g.bw,
                 g.bh, w, h);
    return;
  }
  pixman_image_set_filter(src.get(), PIXMAN_FILTER_NEAREST, nullptr, 0);
  pixman_image_set_repeat(src.get(), PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, src.get(), nullptr, dst.get(), 0, 0, 0, 0, px0, py0, px1 - px0,
                           py1 - py0);
  bm->markdirty();
  bm->changes().add({px0, py0, px1, py1}, bm->width(), bm->height());
  const cairo_status_t surface = cairo_surface_status(bm->surface());
  const cairo_status_t context = cairo_status(bm->context());
  if (surface != CAIRO_STATUS_SUCCESS || context != CAIRO_STATUS_SUCCESS)
    std::fprintf(stderr, "hx5:raster: the bitmap reports %s.\n",
                 cairo_status_to_string(surface != CAIRO_STATUS_SUCCESS ? surface : context));
}

// Bytes of working storage that resample takes for a grid iw columns wide and an image bw pixels wide: the
// row buffer, and the cell and two weights of every column.
long long resamplebytes(int iw, int bw) {
  return 4ll * iw + (bw > 0 ? 12ll * bw : 0);
}

// rh: loads the ramp, fixes the geometry and reserves the storage of a new image.
int takeheader(int window, const unsigned char* rq, int ntab) {
  drop();
  if (!isopen(window)) {
    std::fprintf(stderr, "hx5:raster: header for slot %d, which has no window.\n", window);
    return -1;
  }
  if (ntab < 0 || ntab > maxramp) {
    std::fprintf(stderr, "hx5:raster: a ramp of %d entries; at most %d are held.\n", ntab, maxramp);
    return 1;
  }
  imagelayout g;
  g.iw = wire::load<std::int32_t>(rq, wire::rh::iw);
  g.ih = wire::load<std::int32_t>(rq, wire::rh::ih);
  if (g.iw < 1 || g.ih < 1) {
    std::fprintf(stderr, "hx5:raster: a grid of %d by %d values.\n", g.iw, g.ih);
    return 1;
  }
  const float sx = gv[window]->sx();
  const float sy = gv[window]->sy();
  g.xpmn = wire::load<float>(rq, wire::rh::xpmn) * sx;
  g.ypmn = wire::load<float>(rq, wire::rh::ypmn) * sy;
  g.xpmx = wire::load<float>(rq, wire::rh::xpmx) * sx;
  g.ypmx = wire::load<float>(rq, wire::rh::ypmx) * sy;
  g.xdmn = wire::load<float>(rq, wire::rh::xdmn) * sx;
  g.ydmn = wire::load<float>(rq, wire::rh::ydmn) * sy;
  g.xdmx = wire::load<float>(rq, wire::rh::xdmx) * sx;
  g.ydmx = wire::load<float>(rq, wire::rh::ydmx) * sy;

  // Sizes beyond a billion pixels a side could never be stored; the test also refuses sizes that are not
  // numbers before they reach the rounding.
  const float wide = g.xpmx - g.xpmn + 1.0f;
  const float high = g.ypmx - g.ypmn + 1.0f;
  if (!(std::fabs(wide) < 1e9f && std::fabs(high) < 1e9f)) {
    std::fprintf(stderr, "hx5:raster: an image of %g by %g pixels cannot be held.\n",
                 static_cast<double>(wide), static_cast<double>(high));
    return 1;
  }
  g.bw = static_cast<int>(std::lrint(wide));
  g.bh = static_cast<int>(std::lrint(high));
  loadramp(rq + wire::rh::ramp, ntab);

  // An image with exactly one side below zero has a negative size, which no allocation gives. An image with a
  // side of 0, or two negative sides, is empty: it is assembled but draws nothing.
  const long long ndat = static_cast<long long>(g.iw) * g.ih;
  const long long area = static_cast<long long>(g.bw) * g.bh;
  if (area < 0) return 1;
  const long long pixels = g.bw > 0 ? area : 0;
  if (ndat > maxrasterbytes / 4 || pixels > maxrasterbytes / 4 ||
      4 * (ndat + pixels) + resamplebytes(g.iw, g.bw) > maxrasterbytes) {
    std::fprintf(stderr,
                 "hx5:raster: a grid of %d by %d values for %d by %d pixels needs more than %lld bytes.\n",
                 g.iw, g.ih, g.bw, g.bh, maxrasterbytes);
    return 1;
  }
  if (pixels > 0) {
    s.bmap.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(pixels) * 4]);
    if (!s.bmap) return 1;
  }
  s.zdat.reset(new (std::nothrow) float[static_cast<std::size_t>(ndat)]);
  if (!s.zdat) {
    s.bmap.reset();
    return 1;
  }
  s.g = g;
  s.ndat = static_cast<int>(ndat);
  s.nrem = s.ndat;
  s.inactive = false;
  return 0;
}

// rd: appends a chunk of values; the chunk that completes the grid draws the image.
int takechunk(int window, const unsigned char* rq, int count) {
  if (s.inactive) return 1;
  if (count < 0) {
    std::fprintf(stderr, "hx5:raster: a chunk of %d values.\n", count);
    return 1;
  }
  const int take = std::min(count, s.nrem);
  if (count > take)
    std::fprintf(stderr, "hx5:raster: a chunk of %d values where %d are missing; the rest is dropped.\n",
                 count, s.nrem);
  std::memcpy(s.zdat.get() + (s.ndat - s.nrem), rq + wire::rd::values, static_cast<std::size_t>(take) * 4);
  s.nrem -= take;
  if (s.nrem > 0) return 0;

  int result = 0;
  if (!isopen(window)) {
    std::fprintf(stderr, "hx5:raster: image for slot %d, which has no window; it is dropped.\n", window);
    result = -1;
  } else if (s.g.bw > 0 && s.g.bh > 0 && resample(s.g, s.zdat.get(), s.bmap.get())) {
    draw(gc[window].get(), s.g, s.bmap.get());
  }
  drop();
  return result;
}

// What the bands of one resampling share; see resample.
struct sampling {
  const imagelayout& g;   // the image's geometry
  const float* zdat;      // its grid values
  unsigned char* pixels;  // its pixels, the top row first
  const int* col;         // each column's grid cell, or -1 outside the data
  const float* wx;        // each column's weight of the cell's right node
  const float* ax;        // and of its left node
  float* rows;            // a row buffer of g.iw values for each participant
  int bands;              // the number of bands the rows are split into
};

// Resamples band b of the job at context, one of job.bands runs of consecutive image rows, using the row
// buffer of participant p.
void samplerows(void* context, int b, int p) {
  const sampling& job = *static_cast<const sampling*>(context);
  const imagelayout& g = job.g;
  const int iw = g.iw;
  const int bw = g.bw;
  const std::size_t rowbytes = static_cast<std::size_t>(bw) * 4;
  float* const row = job.rows + static_cast<std::size_t>(p) * iw;
  const float ystep = g.bh > 1 ? (g.ypmx - g.ypmn) / static_cast<float>(g.bh - 1) : 0.0f;
  const float yspan = g.ydmx - g.ydmn;
  const float ycells = static_cast<float>(g.ih - 1);
  const bool colours = s.ntab > 0;
  const int from = static_cast<int>(static_cast<long long>(g.bh) * b / job.bands);
  const int to = static_cast<int>(static_cast<long long>(g.bh) * (b + 1) / job.bands);
  for (int i = from; i < to; ++i) {
    unsigned char* out = job.pixels + static_cast<std::size_t>(g.bh - 1 - i) * rowbytes;
    const float y = g.ypmn + static_cast<float>(i) * ystep;
    const float fy = (y - g.ydmn) / yspan * ycells;
    const int r = cell(fy, g.ih);
    if (r < 0 || !colours) {
      for (int j = 0; j < bw; ++j) std::memcpy(out + 4 * j, white, sizeof white);
      continue;
    }
    const float wy = fy - static_cast<float>(r);
    const float ay = 1.0f - wy;
    const float* z0 = job.zdat + static_cast<std::size_t>(r) * iw;
    const float* z1 = z0 + iw;
    for (int k = 0; k < iw; ++k) row[k] = ay * z0[k] + wy * z1[k];

    // Neighbouring pixels mostly share a bracket, so the last one is tried first.
    int k = 1;
    for (int j = 0; j < bw; ++j) {
      unsigned char* px = out + 4 * j;
      const int c = job.col[j];
      if (c < 0) {
        std::memcpy(px, white, sizeof white);
        continue;
      }
      const float v = job.ax[j] * row[c] + job.wx[j] * row[c + 1];
      if (!std::isfinite(v)) {
        std::memcpy(px, white, sizeof white);
        continue;
      }
      if (!s.sorted)
        k = linear(v);
      else if (!holds(k, v))
        k = find(v);
      colour(s.brackets[k], v, px);
    }
  }
}

}  // namespace

int raster(int window, bool header, const unsigned char* request, int count) {
  return header ? takeheader(window, request, count) : takechunk(window, request, count);
}

void lookup(unsigned char* pixel, float v) {
  if (s.ntab < 1 || !std::isfinite(v)) {
    std::memcpy(pixel, white, sizeof white);
    return;
  }
  colour(s.brackets[s.sorted ? find(v) : linear(v)], v, pixel);
}

bool resample(const imagelayout& g, const float* zdat, unsigned char* pixels) {
  if (g.bw <= 0 || g.bh <= 0) return true;
  const int iw = g.iw;
  const int bw = g.bw;

  // The horizontal sampling is the same for every row, so each column's cell and weights are found once. The
  // header counts this storage, with one row buffer, in the image's limit (resamplebytes).
  std::unique_ptr<int[]> col(new (std::nothrow) int[static_cast<std::size_t>(bw)]);
  std::unique_ptr<float[]> wx(new (std::nothrow) float[static_cast<std::size_t>(bw) * 2]);
  if (!col || !wx) return false;
  float* const ax = wx.get() + bw;
  const float xstep = bw > 1 ? (g.xpmx - g.xpmn) / static_cast<float>(bw - 1) : 0.0f;
  const float xspan = g.xdmx - g.xdmn;
  const float xcells = static_cast<float>(iw - 1);
  for (int j = 0; j < bw; ++j) {
    const float x = g.xpmn + static_cast<float>(j) * xstep;
    const float fx = (x - g.xdmn) / xspan * xcells;
    col[j] = cell(fx, iw);
    wx[j] = col[j] < 0 ? 0.0f : fx - static_cast<float>(col[j]);
    ax[j] = 1.0f - wx[j];
  }

  // Rows are independent of each other, so bands of them may run on the worker threads with the bytes of one
  // thread. Each thread needs a row buffer of its own; when those cannot be had, the caller does every row
  // with the one the limit counts.
  const int threads = workers::size();
  int bands = resamplebands(g, threads);
  std::unique_ptr<float[]> rows;
  if (bands > 1 && static_cast<long long>(threads - 1) * iw * 4 <= maxbandbytes)
    rows.reset(new (std::nothrow) float[static_cast<std::size_t>(iw) * threads]);
  if (!rows) {
    bands = 1;
    rows.reset(new (std::nothrow) float[static_cast<std::size_t>(iw)]);
    if (!rows) return false;
  }
  sampling job{g, zdat, pixels, col.get(), wx.get(), ax, rows.get(), bands};
  workers::run(bands, samplerows, &job);
  return true;
}

int resamplebands(const imagelayout& g, int threads) {
  if (threads <= 1) return 1;
  const long long pixels = static_cast<long long>(g.bw) * g.bh;
  const long long most = std::min<long long>({g.bh, pixels / bandpixels, 4ll * threads});
  return static_cast<int>(std::max<long long>(most, 1));
}

const imagelayout* pending() {
  return s.inactive ? nullptr : &s.g;
}
