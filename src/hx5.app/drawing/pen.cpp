// The pen, and the entry points that draw with it: pathop one record, polylines the records of a request.

#include "drawing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "points.h"

int linecolor = 0;

namespace {

using namespace drawing;

constexpr double ls1[] = {1, 0};
constexpr double ls2[] = {3, 1};
constexpr double ls3[] = {3, 4, 3, 1};
constexpr double ls4[] = {4, 4};
constexpr double ls5[] = {3, 4, 3, 1, 3, 1};
constexpr double ls6[] = {4, 7};

// The host's dash styles 1..6, indexed by style minus one.
constexpr int nstyles = 6;
constexpr dashstyle linestyles[nstyles] = {{0, ls1}, {2, ls2}, {4, ls3}, {2, ls4}, {6, ls5}, {2, ls6}};

// The module's state: the pen, one for every slot and alive for the whole process. linecolor lives outside,
// since the polygon requests store into it directly.
struct drawingstate {
  int linestyle = 0;  // row of linestyles in use, 0..5
  int linewidth = 0;  // stroke width in bitmap pixels, 0 or more; 0 is the thinnest visible line
  int ncolor = 0;     // entries tcolor can hold; 0 means there is no table
  std::unique_ptr<float[]> tcolor;  // ncolor entries of red, green, blue, 0..1 each
};
drawingstate state;

// The pen colour for the colour index: an entry of the table, entry 0 for an index outside it, black with no
// table.
void pencolor(double rgb[3]) {
  rgb[0] = rgb[1] = rgb[2] = 0.0;
  if (state.ncolor <= 0) return;
  const int index = linecolor < state.ncolor ? std::max(linecolor, 0) : 0;
  // The host's intensities are used as sent, but a value outside 0..1 or not a number is brought into range
  // here, since the drawing library converts it to an integer unchecked.
  for (int c = 0; c < 3; ++c) {
    const double v = static_cast<double>(state.tcolor[3 * index + c]);
    rgb[c] = v > 0.0 ? std::min(v, 1.0) : 0.0;
  }
}

// The pixel value of an opaque colour, as the library computes it from the doubles.
std::uint32_t pixelof(const double rgb[3]) {
  auto byte = [](double v) { return static_cast<std::uint32_t>(v * 65535.0 + 0.5) >> 8; };
  return 0xff000000u | byte(rgb[0]) << 16 | byte(rgb[1]) << 8 | byte(rgb[2]);
}

// The stroke width in pixels: a width of 0 asks for the thinnest line the device can show, one pixel.
double strokewidth() {
  return state.linewidth > 0 ? static_cast<double>(state.linewidth) : 1.0;
}

// The current slot's bitmap with the pen put on its context, for every record, polygons included; null when
// there is none that can draw.
platform::bitmap* penbitmap() {
  if (cur < 0 || cur >= nslots || gv[cur] == nullptr || gc[cur] == nullptr) return nullptr;
  platform::bitmap& bm = *gc[cur];
  if (!keepdrawing(bm)) return nullptr;
  cairo_t* cr = bm.context();
  const dashstyle& ds = linestyles[state.linestyle];
  double rgb[3];
  pencolor(rgb);
  cairo_set_line_width(cr, strokewidth());
  cairo_set_dash(cr, ds.lengths, ds.count, 0.0);
  cairo_set_source_rgba(cr, rgb[0], rgb[1], rgb[2], 1.0);
  return &bm;
}

// Queues the polyline x, y (plot units) to be stroked with the pen into the current slot's bitmap.
void queue(int npts, const float* x, const float* y) {
  platform::bitmap* bm = penbitmap();
  if (bm == nullptr || npts < 2 || x == nullptr || y == nullptr) return;
  double rgb[3];
  pencolor(rgb);
  queuepolyline(*bm, npts, x, y, gv[cur]->sx(), gv[cur]->sy(), linestyles[state.linestyle], strokewidth(),
                pixelof(rgb));
}

}  // namespace

int style(int lstyle, int lwidth, int lcolor, int ncol, const float* planes) {
  state.linestyle = std::clamp(lstyle, 1, nstyles) - 1;
  state.linewidth = std::max(lwidth, 0);
  linecolor = lcolor;

  const int n = std::max(ncol, 0);
  if (n > state.ncolor || state.ncolor == 0) {
    state.tcolor.reset();
    state.ncolor = 0;
    if (n > 0) {
      state.tcolor.reset(new (std::nothrow) float[3 * static_cast<std::size_t>(n)]);
      if (state.tcolor) state.ncolor = n;
    }
  }
  if (n > 0 && n <= state.ncolor && planes != nullptr) {
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        std::memcpy(&state.tcolor[3 * static_cast<std::size_t>(i) + c],
                    planes + c * static_cast<std::size_t>(n) + i, sizeof(float));
      }
    }
  }
  return 0;
}

int pathop(bool fill, int npts, const float* x, const float* y) {
  if (!fill) {
    clearpoints();
    queue(npts, x, y);
    strokequeued();
    return 0;
  }
  platform::bitmap* bm = penbitmap();
  if (bm == nullptr || npts < 3 || x == nullptr || y == nullptr) return 0;
  box finitebox;
  int bad = 0;
  const std::span<const point> pts = readpolygon(npts, x, y, gv[cur]->sx(), gv[cur]->sy(), finitebox, bad);
  // A polygon with a corner that is not a number has no defined outline, so none of it is painted.
  if (bad > 0) {
    std::fprintf(stderr, "hx5:pathop: polygon with %d corners not finite, not drawn.\n", bad);
    return 0;
  }
  markdrawn(*bm, finitebox, strokewidth() + 2.0);
  fillpolygon(bm->context(), *bm, pts);
  keepdrawing(*bm);
  return 0;
}

int polylines(const pathrecord* records, int count) {
  try {
    // Room for the request's points, up to the most queued at once.
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
      total += records[i].npts >= 2 ? static_cast<std::size_t>(records[i].npts) : 0;
    reservepoints(total);
    for (int i = 0; i < count; ++i) {
      const pathrecord& r = records[i];
      style(r.lstyle, r.lwidth, r.lcolor, 0, nullptr);
      queue(r.npts, r.x, r.y);
    }
  } catch (...) {
    // What was read before memory ran out is drawn, as it would have been one record at a time.
    strokequeued();
    throw;
  }
  strokequeued();
  return 0;
}
