// The pen, and the entry points that draw with it: pathop one record, polylines the records of a request.

#include "drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "internal.h"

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

// The module's state: the pen, one for every slot and alive for the whole process, the polylines of the
// request being drawn and the stroking threads' storage. linecolor lives outside, since the polygon requests
// store into it directly.
struct drawingstate {
  int linestyle = 0;  // row of linestyles in use, 0..5
  int linewidth = 0;  // stroke width in bitmap pixels, 0 or more; 0 is the thinnest visible line
  int ncolor = 0;     // entries tcolor can hold; 0 means there is no table
  std::unique_ptr<float[]> tcolor;     // ncolor entries of red, green, blue, 0..1 each
  std::vector<point> points;           // the points of a polygon, or of the queued polylines, in pixels
  std::vector<stroke> queued;          // polylines read and not yet stroked, in order; empty between requests
  platform::bitmap* target = nullptr;  // the bitmap they are stroked into, while there are any
  std::vector<scratch> strokes;        // the storage that strokes are converted in, one per participant
  bandplan plan;                       // the storage that a request is split into bands in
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

// Point i of a record, scaled from plot units to pixels in single precision as the host's values are singles.
// The planes lie in the transmit buffer, where a float need not be aligned.
point load(const float* x, const float* y, int i, float sx, float sy) {
  float xi;
  float yi;
  std::memcpy(&xi, x + i, sizeof xi);
  std::memcpy(&yi, y + i, sizeof yi);
  return {static_cast<double>(sx * xi), static_cast<double>(sy * yi)};
}

// Marks for the next upload the box of the finite points, grown by margin pixels on every side for the line's
// width, its caps and the antialiased edge. It comes before the drawing, so that what a record drew before an
// allocation failed is shown too.
void markdrawn(platform::bitmap& bm, const box& finitebox, double margin) {
  bm.mark(finitebox.x0 - margin, finitebox.y0 - margin, finitebox.x1 + margin, finitebox.y1 + margin);
}

// The most points of a request's polylines queued before they are stroked, unless one polyline holds more,
// so that the copy of a request's points stays within a few megabytes.
constexpr std::size_t queuedpoints = 1 << 17;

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

// Appends the npts points x, y (plot units) to state.points in the current slot's pixels, and puts the box of
// those that are finite into finitebox (empty, with x0 above x1, when none is); the number that are not. One
// pass does all of it, since a big request's points are read on the main thread before its bands begin.
int loadpoints(int npts, const float* x, const float* y, box& finitebox) {
  const float sx = gv[cur]->sx();
  const float sy = gv[cur]->sy();
  std::vector<point>& pts = state.points;
  const std::size_t first = pts.size();
  pts.resize(first + static_cast<std::size_t>(npts));
  point* to = pts.data() + first;
  double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
  int bad = 0;
  for (int i = 0; i < npts; ++i) {
    const point p = load(x, y, i, sx, sy);
    to[i] = p;
    if (!finite(p)) {
      ++bad;
      continue;
    }
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  finitebox = {x0, y0, x1, y1};
  return bad;
}

// Strokes the queued polylines and empties the queue, however the stroking ends.
void strokequeued() {
  struct emptied {
    ~emptied() {
      state.queued.clear();
      state.points.clear();
    }
  } guard;
  if (!state.queued.empty()) strokesegments(state.strokes, state.plan, *state.target, state.queued);
}

// Queues the polyline x, y (plot units) to be stroked with the pen into the current slot's bitmap. The
// polylines queued before are stroked first where its points would not fit in the room state.points has,
// since growing it would move their points.
void queue(int npts, const float* x, const float* y) {
  platform::bitmap* bm = penbitmap();
  if (bm == nullptr || npts < 2 || x == nullptr || y == nullptr) return;
  const std::size_t n = static_cast<std::size_t>(npts);
  if (!state.queued.empty() && (bm != state.target || state.points.size() + n > state.points.capacity()))
    strokequeued();
  state.target = bm;
  const std::size_t first = state.points.size();
  box finitebox;
  const int bad = loadpoints(npts, x, y, finitebox);
  const std::span<const point> pts(state.points.data() + first, n);
  const double linewidth = strokewidth();
  markdrawn(*bm, finitebox, linewidth + 2.0);
  // A segment with an end that is not a number is left out; the rest of the polyline is drawn.
  if (bad > 0) {
    std::fprintf(stderr, "hx5:pathop: polyline with %d points not finite, their segments left out.\n", bad);
  }
  double rgb[3];
  pencolor(rgb);
  state.queued.push_back({pts, &linestyles[state.linestyle], linewidth, pixelof(rgb)});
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
    state.points.clear();
    queue(npts, x, y);
    strokequeued();
    return 0;
  }
  platform::bitmap* bm = penbitmap();
  if (bm == nullptr || npts < 3 || x == nullptr || y == nullptr) return 0;
  state.points.clear();
  box finitebox;
  const int bad = loadpoints(npts, x, y, finitebox);
  // A polygon with a corner that is not a number has no defined outline, so none of it is painted.
  if (bad > 0) {
    std::fprintf(stderr, "hx5:pathop: polygon with %d corners not finite, not drawn.\n", bad);
    return 0;
  }
  markdrawn(*bm, finitebox, strokewidth() + 2.0);
  fillpolygon(bm->context(), *bm, state.points);
  keepdrawing(*bm);
  return 0;
}

int polylines(const pathrecord* records, int count) {
  try {
    // Room for the request's points, up to the most queued at once.
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
      total += records[i].npts >= 2 ? static_cast<std::size_t>(records[i].npts) : 0;
    state.points.clear();
    state.points.reserve(std::min(total, queuedpoints));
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
