// Raster images: the header and chunk requests, and the one assembly in progress.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"

namespace {

namespace wire = hx5::wire;

// The module's state: the one assembly.
struct state {
  bool inactive = true;                   // true while no assembly is in progress
  imagelayout g;                          // geometry of the image being assembled
  int ndat = 0;                           // values expected
  int nrem = 0;                           // values still missing
  std::unique_ptr<float[]> zdat;          // the grid values in arrival order
  std::unique_ptr<unsigned char[]> bmap;  // the image's pixels: reserved by the header, filled at completion
};

state s;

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
  ramp::load(rq + wire::rh::ramp, ntab);

  // An image with exactly one side below zero has a negative size, which no allocation gives. An image with a
  // side of 0, or two negative sides, is empty: it is assembled but draws nothing.
  const long long ndat = static_cast<long long>(g.iw) * g.ih;
  const long long area = static_cast<long long>(g.bw) * g.bh;
  if (area < 0) return 1;
  const long long pixels = g.bw > 0 ? area : 0;
  if (ndat > maxrasterbytes / 4 || pixels > maxrasterbytes / 4 ||
      4 * (ndat + pixels) + image::resamplebytes(g.iw, g.bw) > maxrasterbytes) {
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
    image::draw(gc[window].get(), s.g, s.bmap.get());
  }
  drop();
  return result;
}

}  // namespace

int raster(int window, bool header, const unsigned char* request, int count) {
  return header ? takeheader(window, request, count) : takechunk(window, request, count);
}

const imagelayout* pending() {
  return s.inactive ? nullptr : &s.g;
}
