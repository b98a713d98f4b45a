// The points of a request's polylines, queued to be stroked together and read from the host's planes in
// bands on the worker threads, and the points of a polygon being filled.

#include "points.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "workers.h"

namespace drawing {

namespace {

// A queued polyline's points as the host sent them, and what reading them found.
struct source {
  const float* x;  // the planes, in plot units, in the transmit buffer
  const float* y;
  float sx, sy;       // the scale from plot units to the bitmap's pixels
  std::size_t first;  // where its points begin in state.points
  std::size_t n;      // how many there are
  box finite;         // the box of those that are finite, once read; empty (x0 above x1) when none is
  int bad;            // the number that are not
  std::size_t base;   // the segments of the polylines queued before it
};

// What a band of reading found in the points of a polyline that began in an earlier band, and the segments
// it weighed for the band split.
struct part {
  std::size_t polyline;  // its index in the queue
  box finite;            // the box of the band's points of it that are finite
  int bad;               // the number that are not
  tallyrows weights;     // the segments ending at the band's points that it weighed
};

// An allocator that leaves the values it makes room for as they are. Every point that a request makes room
// for is read from the host before anything looks at it, and clearing them first took as long as reading
// them: their memory was last written on the threads that read the request before, so every line of it
// came from another processor's cache to the main thread and back.
template <typename T>
struct uninitialised : std::allocator<T> {
  uninitialised() = default;
  template <typename U>
  uninitialised(const uninitialised<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// The module's state: the polylines of the request being drawn, with their points and what reading them
// found, and the stroking threads' storage.
struct pointsstate {
  std::vector<point, uninitialised<point>> points;  // a polygon's or the queued polylines' points, pixels
  std::vector<yrange> blocks;   // the rows of each block of blockpoints of them, once read
  std::vector<stroke> queued;   // polylines read and not yet stroked, in order; empty between requests
  std::vector<source> sources;  // where each of them comes from, and what its points hold once read
  std::vector<part> heads;      // what each reading band found in the polyline it begins in
  std::vector<std::vector<rowtally>> weights;  // the rows of each reading band's tally, a bitmap row each
  platform::bitmap* target = nullptr;          // the bitmap they are stroked into, while there are any
  std::vector<scratch> strokes;  // the storage that strokes are converted in, one per participant
  bandplan plan;                 // the storage that a request is split into bands in
};
pointsstate state;

// Point i of a record, scaled from plot units to pixels in single precision as the host's values are singles.
// The planes lie in the transmit buffer, where a float need not be aligned.
point load(const float* x, const float* y, int i, float sx, float sy) {
  float xi;
  float yi;
  std::memcpy(&xi, x + i, sizeof xi);
  std::memcpy(&yi, y + i, sizeof yi);
  return {static_cast<double>(sx * xi), static_cast<double>(sy * yi)};
}

// The most points of a request's polylines queued before they are stroked, unless one polyline holds more,
// so that the copy of a request's points stays within a few megabytes.
constexpr std::size_t queuedpoints = 1 << 17;

// Reads the points of the polyline s with indices from from up to one before to into state.points, and takes
// those that are finite into the box b, into the rows of their blocks, and those that are not into the count
// bad, in one pass. A block that the polyline shares with the one before it keeps the rows of both.
void readpoints(const source& s, std::size_t from, std::size_t to, box& b, int& bad) {
  point* out = state.points.data() + s.first;
  double x0 = b.x0, y0 = b.y0, x1 = b.x1, y1 = b.y1;
  int nonfinite = 0;
  for (std::size_t i = from; i < to;) {
    const std::size_t k = (s.first + i) / blockpoints;
    const std::size_t stop = std::min(to, (k + 1) * blockpoints - s.first);
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (; i < stop; ++i) {
      const point p = load(s.x, s.y, static_cast<int>(i), s.sx, s.sy);
      out[i] = p;
      if (!finite(p)) {
        ++nonfinite;
        continue;
      }
      x0 = std::min(x0, p.x);
      x1 = std::max(x1, p.x);
      lo = std::min(lo, p.y);
      hi = std::max(hi, p.y);
    }
    yrange& r = state.blocks[k];
    r = {std::min(r.lo, lo), std::max(r.hi, hi)};
    y0 = std::min(y0, lo);
    y1 = std::max(y1, hi);
  }
  b = {x0, y0, x1, y1};
  bad += nonfinite;
}

constexpr box nobox{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};

// Appends the npts points x, y (plot units, scaled by sx and sy to pixels) to state.points and describes
// them; the blocks they fall in are made ready to take their rows.
source addpoints(int npts, const float* x, const float* y, float sx, float sy) {
  const std::size_t first = state.points.size();
  const std::size_t n = static_cast<std::size_t>(npts);
  state.blocks.resize((first + n + blockpoints - 1) / blockpoints, yrange{HUGE_VAL, -HUGE_VAL});
  state.points.resize(first + n);
  return {x, y, sx, sy, first, n, nobox, 0, 0};
}

// The fewest points that a band of reading takes: fewer cost less than handing the band out.
constexpr std::size_t readingband = 1024;

// Reading the queued polylines in bands: each band reads an about equal share of all their points, whole
// blocks of them, and keeps what it finds in the polyline that each of its parts belongs to; a part of a
// polyline that began in an earlier band goes into the band's head, so no two bands write the same place.
struct readjob {
  std::size_t total;   // the points of all the queued polylines
  int bands;           // the number of bands
  bool weigh;          // whether each band weighs its segments for the band split,
  std::size_t stride;  // one of every this many of the request's
  int rows;            // into a tally of this many bitmap rows
  // The first of all the points that band k reads.
  std::size_t start(int k) const {
    if (k == bands) return total;
    const std::size_t at = total * static_cast<std::size_t>(k) / static_cast<std::size_t>(bands);
    return at - at % blockpoints;
  }
};

// The queued polyline that holds point at of all their points.
std::size_t holding(std::size_t at) {
  const auto s = std::upper_bound(state.sources.begin(), state.sources.end(), at,
                                  [](std::size_t a, const source& c) { return a < c.first; });
  return static_cast<std::size_t>(s - state.sources.begin()) - 1;
}

void readband(void* context, int band, int) {
  const readjob& job = *static_cast<const readjob*>(context);
  const std::size_t begin = job.start(band);
  const std::size_t end = job.start(band + 1);
  part& head = state.heads[static_cast<std::size_t>(band)];
  head = {holding(begin), nobox, 0, {state.weights[static_cast<std::size_t>(band)].data(), 1, 0}};
  for (std::size_t k = head.polyline, at = begin; at < end; ++k) {
    source& s = state.sources[k];
    const std::size_t from = at - s.first;
    const std::size_t to = std::min(end, s.first + s.n) - s.first;
    if (from == 0)
      readpoints(s, 0, to, s.finite, s.bad);
    else
      readpoints(s, from, to, head.finite, head.bad);
    at = s.first + to;
    if (!job.weigh) continue;
    // The band weighs the segments that end at its points while they are in its cache. The first one of a
    // polyline that began in an earlier band begins at a point of that band's, which another thread may be
    // writing: that point is read again from the host's.
    const point before = from > 0 ? load(s.x, s.y, static_cast<int>(from - 1), s.sx, s.sy) : point{};
    weighpart(state.queued[k], before, from, to, s.base, job.stride, job.rows, head.weights);
  }
}

// The number of bands to read total points in: one where the pool has one thread, where there are too few
// points to share, or where the storage for the bands cannot be had.
int readingbands(std::size_t total) {
  const std::size_t most =
      std::min<std::size_t>(static_cast<std::size_t>(workers::size()), total / readingband);
  if (most <= 1) return 1;
  try {
    if (state.heads.size() < most) state.heads.resize(most);
    if (state.weights.size() < most) state.weights.resize(most);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return static_cast<int>(most);
}

// Whether the reading bands are to weigh the request's segments for the band split, as they read: where the
// request is stroked in bands, for the split, so that it need not read the points again on the main thread,
// from the other processors' caches. Makes each band's tally ready for it; false where its storage cannot be
// had, and the split then weighs them itself.
bool weighing(int bands, int rows) {
  if (bands <= 1 || rows <= 1 || workers::size() <= 1 || !banded(state.queued)) return false;
  const std::size_t n = static_cast<std::size_t>(rows) + 1;
  try {
    for (int k = 0; k < bands; ++k) {
      std::vector<rowtally>& w = state.weights[static_cast<std::size_t>(k)];
      if (w.size() != n) w.assign(n, rowtally{});
    }
    state.plan.tally.assign(n, rowtally{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Reads the queued polylines' points, in bands on the worker threads when there are enough of them, then
// marks what each polyline will draw and reports its points that are not finite, in the order they came.
void readqueued() {
  std::size_t total = 0;
  std::size_t segments = 0;
  for (source& s : state.sources) {
    total += s.n;
    s.base = segments;
    segments += s.n - 1;
  }
  const int bands = readingbands(total);
  if (bands > 1) {
    const int rows = state.target->height();
    readjob job{total, bands, weighing(bands, rows), weighstride(segments), rows};
    workers::run(bands, readband, &job);
    for (int k = 0; k < bands; ++k) {
      const part& h = state.heads[static_cast<std::size_t>(k)];
      // Each band's tally goes into the split's, over the rows it reached.
      for (int r = h.weights.lo; job.weigh && r <= h.weights.hi; ++r) {
        rowtally& into = state.plan.tally[static_cast<std::size_t>(r)];
        const rowtally& w = h.weights.rows[r];
        into = {into.covered + w.covered, into.started + w.started, into.ended + w.ended};
      }
      if (k == 0) continue;
      source& s = state.sources[h.polyline];
      s.finite = {std::min(s.finite.x0, h.finite.x0), std::min(s.finite.y0, h.finite.y0),
                  std::max(s.finite.x1, h.finite.x1), std::max(s.finite.y1, h.finite.y1)};
      s.bad += h.bad;
    }
    state.plan.weighed = job.weigh;
  } else {
    for (source& s : state.sources) readpoints(s, 0, s.n, s.finite, s.bad);
  }
  for (std::size_t k = 0; k < state.sources.size(); ++k) {
    const source& s = state.sources[k];
    markdrawn(*state.target, s.finite, state.queued[k].linewidth + 2.0);
    // A segment with an end that is not a number is left out; the rest of the polyline is drawn.
    if (s.bad > 0) {
      std::fprintf(stderr, "hx5:pathop: polyline with %d points not finite, their segments left out.\n",
                   s.bad);
    }
  }
}

}  // namespace

void markdrawn(platform::bitmap& bm, const box& finitebox, double margin) {
  bm.mark(finitebox.x0 - margin, finitebox.y0 - margin, finitebox.x1 + margin, finitebox.y1 + margin);
}

void clearpoints() {
  state.points.clear();
  state.blocks.clear();
}

void strokequeued() {
  struct emptied {
    ~emptied() {
      state.queued.clear();
      state.sources.clear();
      clearpoints();
    }
  } guard;
  if (state.queued.empty()) return;
  readqueued();
  // The blocks are where they will stay only now that every polyline is queued.
  for (std::size_t k = 0; k < state.queued.size(); ++k) {
    state.queued[k].blocks = state.blocks.data();
    state.queued[k].first = state.sources[k].first;
  }
  strokesegments(state.strokes, state.plan, *state.target, state.queued);
}

void reservepoints(std::size_t total) {
  clearpoints();
  state.points.reserve(std::min(total, queuedpoints));
  state.blocks.reserve(std::min(total, queuedpoints) / blockpoints + 1);
}

void queuepolyline(platform::bitmap& bm, int npts, const float* x, const float* y, float sx, float sy,
                   const dashstyle& ds, double linewidth, std::uint32_t pixel) {
  const std::size_t n = static_cast<std::size_t>(npts);
  if (!state.queued.empty() && (&bm != state.target || state.points.size() + n > state.points.capacity()))
    strokequeued();
  state.target = &bm;
  const source s = addpoints(npts, x, y, sx, sy);
  const std::span<const point> pts(state.points.data() + s.first, n);
  state.sources.push_back(s);
  // Both lists stay of one length when the second cannot grow.
  try {
    state.queued.push_back({pts, &ds, linewidth, pixel});
  } catch (...) {
    state.sources.pop_back();
    throw;
  }
}

std::span<const point> readpolygon(int npts, const float* x, const float* y, float sx, float sy, box& finite,
                                   int& bad) {
  clearpoints();
  source s = addpoints(npts, x, y, sx, sy);
  readpoints(s, 0, s.n, s.finite, s.bad);
  finite = s.finite;
  bad = s.bad;
  return {state.points.data(), s.n};
}

}  // namespace drawing
