// The dash walk along a segment and the pieces it leaves, the segments of a polyline in turn.

#include "converter.h"
#include "requests.h"

namespace drawing {

namespace {

// Whether the library's dasher counts the piece from p to q as meeting the box; a piece that lies across the
// box with both ends outside, and spans the box in neither direction, it counts as missing it.
bool meets(const converter::limitbox& b, fpoint p, fpoint q) {
  if (contains(b, p) || contains(b, q)) return true;
  fixed xlen = q.x - p.x;
  fixed ylen = q.y - p.y;
  fixed t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  if (xlen != 0) {
    if (xlen > 0) {
      t1 = b.x0 - p.x;
      t2 = b.x1 - p.x;
    } else {
      t1 = p.x - b.x1;
      t2 = p.x - b.x0;
      xlen = -xlen;
    }
    if ((t1 < 0 || t1 > xlen) && (t2 < 0 || t2 > xlen)) return false;
  } else if (p.x < b.x0 || p.x > b.x1) {
    return false;
  }
  if (ylen != 0) {
    if (ylen > 0) {
      t3 = b.y0 - p.y;
      t4 = b.y1 - p.y;
    } else {
      t3 = p.y - b.y1;
      t4 = p.y - b.y0;
      ylen = -ylen;
    }
    if ((t3 < 0 || t3 > ylen) && (t4 < 0 || t4 > ylen)) return false;
  } else if (p.y < b.y0 || p.y > b.y1) {
    return false;
  }
  if (p.x == q.x || p.y == q.y) return true;
  return std::int64_t{t1} * ylen < std::int64_t{t4} * xlen &&
         std::int64_t{t3} * xlen < std::int64_t{t2} * ylen;
}

// The distances along the segment from p to q (of length mag) between which it lies in the box; false when
// it misses the box.
bool stretch(fpoint p, fpoint q, const converter::limitbox& b, double mag, double& enter, double& leave) {
  double t0 = 0.0;
  double t1 = 1.0;
  const double d[2] = {static_cast<double>(q.x - p.x), static_cast<double>(q.y - p.y)};
  const double from[2] = {static_cast<double>(p.x), static_cast<double>(p.y)};
  const double lo[2] = {static_cast<double>(b.x0), static_cast<double>(b.y0)};
  const double hi[2] = {static_cast<double>(b.x1), static_cast<double>(b.y1)};
  for (int k = 0; k < 2; ++k) {
    if (d[k] == 0.0) {
      if (from[k] < lo[k] || from[k] > hi[k]) return false;
      continue;
    }
    double a = (lo[k] - from[k]) / d[k];
    double c = (hi[k] - from[k]) / d[k];
    if (a > c) std::swap(a, c);
    t0 = std::max(t0, a);
    t1 = std::min(t1, c);
  }
  if (t0 > t1) return false;
  enter = t0 * mag;
  leave = t1 * mag;
  return true;
}

// The distances along a segment from lo to hi.
struct alongspan {
  double lo, hi;
};

// Narrows the span to the distances t where alpha + beta t <= 0.
void keepwhere(alongspan& s, double alpha, double beta) {
  if (beta == 0.0) {
    if (alpha > 0.0) s = {1.0, 0.0};
  } else if (beta > 0.0) {
    s.hi = std::min(s.hi, -alpha / beta);
  } else {
    s.lo = std::max(s.lo, -alpha / beta);
  }
}

// How far, in fixed point, the spans below keep every corner of a piece from the line that bounds them: two
// pixels, far beyond the fixed-point rounding of the corners.
constexpr double cornermargin = 2.0 * fixedone;

// Where, along the segment from p0 (fixed point) in the direction whose y part is uy (y up), every piece
// whose sides lie off and -off from the centre line lies wholly above (side 0) or wholly below (side 1) the
// limit box's rows. The box drops all the edges of such a piece, so it changes nothing in the picture: the
// dash walk passes over it by whole periods, as over a run, and hands the converter nothing for it. A stroke
// far wider than the bitmap has thousands of them for every segment, past both ends of its stretch near
// the bitmap. Only the stretch within is looked at; empty (lo > hi) where there is none.
alongspan offrows(fpoint p0, double uy, fpoint off, const converter::limitbox& b, int side,
                  alongspan within) {
  // Device space, y down: the centre line's y at distance t is cy + ay t, its corners |oy| either way.
  const double cy = p0.y, ay = -uy * fixedone, oy = std::abs(static_cast<double>(off.y));
  alongspan s = within;
  if (side == 0) {
    keepwhere(s, cy + oy + cornermargin - b.y0, ay);
  } else {
    keepwhere(s, b.y1 + oy + cornermargin - cy, -ay);
  }
  return s;
}

// Where, along the segment from p0 (fixed point) in the direction (ux, uy) (y up), every piece of a dash
// pattern lies beside the given side (0 left, 1 right) of the limit box through all of its rows, its two
// edges along the segment above and below them: the pieces of a ghost run. Only the stretch from lo to hi is
// looked at; empty (lo > hi) where there is none. The conditions are linear along the segment, so each
// bounds the span on one side; they keep a margin of two pixels (more across edges that lie nearly along the
// rows), far beyond the fixed-point rounding of the pieces' corners.
alongspan ghostspan(fpoint p0, double ux, double uy, fpoint off, const converter::limitbox& b, int side,
                    alongspan within) {
  // Device space, y down: the centre line at distance t is (cx + ax t, cy + ay t), a corner off or -off
  // from it.
  const double cx = p0.x, cy = p0.y, ax = ux * fixedone, ay = -uy * fixedone;
  const double ox = off.x, oy = off.y;
  if (std::abs(oy) < fixedone) return {1.0, 0.0};
  alongspan s = within;
  auto keep = [&](double alpha, double beta) { keepwhere(s, alpha, beta); };
  // The edge along the segment on the side that oy points to lies below the rows, the other above them.
  const double down = oy > 0.0 ? 1.0 : -1.0;
  keep(cy - down * oy + cornermargin - b.y0, ay);
  keep(b.y1 + cornermargin - (cy + down * oy), -ay);
  // Across the rows, the edges across the segment stay beside the box: x where such an edge meets the top
  // and the bottom row.
  const double k = ox / oy;
  const double across = cornermargin + 4.0 * std::abs(k);
  for (const double y : {static_cast<double>(b.y0), static_cast<double>(b.y1)}) {
    const double alpha = cx + (y - cy) * k;
    const double beta = ax - ay * k;
    if (side == 0) {
      keep(alpha + across - b.x0, beta);
    } else {
      keep(b.x1 + across - alpha, -beta);
    }
  }
  return s;
}

// Hands the converter the pieces whose ends are in sc.ends (each piece's half-width across off) and the runs
// of sc.runs; where pass is set, it passes the pieces that lie wholly above or below the given rows.
void feedpieces(converter& cv, const scratch& sc, fpoint off, bool pass, rowband rows) {
  const std::vector<fpoint>& ends = sc.ends;
  const fixed top = rows.top << fracbits;
  const fixed end = rows.end << fracbits;
  std::size_t run = 0;
  for (std::size_t k = 0; k <= ends.size(); k += 2) {
    for (; run < sc.runs.size() && sc.runs[run].at == k; ++run)
      cv.addghostrun(sc.runs[run].side, sc.runs[run].count);
    if (k == ends.size()) break;
    if (!pass) {
      cv.addpiece(ends[k], ends[k + 1], off);
      continue;
    }
    fpoint c[4];
    piececorners(ends[k], ends[k + 1], off, c);
    const fixed high = std::min({c[0].y, c[1].y, c[2].y, c[3].y});
    const fixed low = std::max({c[0].y, c[1].y, c[2].y, c[3].y});
    if (low <= top || high >= end) {
      cv.passpiece(c);
    } else {
      cv.addpiece(ends[k], ends[k + 1], off);
    }
  }
}

// Strokes the segment from a to b (pixels, y up) whose dash pattern stands at phase where a lies, writing
// only the band's rows.
[[gnu::noinline]] void strokesegment(scratch& sc, platform::bitmap& bm, point a, point b, double phase,
                                     const dashstyle& ds, double halfwidth, rowband band) {
  const int w = bm.width();
  const int h = bm.height();
  const fpoint p0{tofixed(a.x), tofixed(h - a.y)};
  const fpoint p1{tofixed(b.x), tofixed(h - b.y)};
  if (p0.x == p1.x && p0.y == p1.y) return;
  // The library clips the polygon to the stroke's approximate extent within the bitmap. It depends on the
  // ends alone, so a segment that paints nothing in the band is passed over before its direction is worked
  // out.
  const fixed grow = tofixed(halfwidth);
  const converter::limitbox limit = limitof(p0, p1, grow, w, h);
  if (limit.x0 >= limit.x1 || limit.y0 >= limit.y1) return;
  // The stroke paints only within the limit box's rows.
  if (limit.y1 <= band.top << fracbits || limit.y0 >= band.end << fracbits) return;
  const direction dir = directionof(p0, p1);
  const double ux = dir.ux, uy = dir.uy, mag = dir.mag;
  // The half-width across the stroke, in device space.
  const fpoint off{tofixed(uy * halfwidth), tofixed(ux * halfwidth)};

  std::vector<fpoint>& ends = sc.ends;
  ends.clear();
  sc.runs.clear();
  // Whether the walk passed over pieces above or below the box's rows. Those pieces reach outside the box,
  // which keeps the stroke from the direct and the long-stroke converter; without them it must still go to
  // the general one, so that its picture is the same.
  bool passedover = false;
  if (ds.count == 0) {
    ends.push_back(p0);
    ends.push_back(p1);
  } else {
    int index = 0;
    bool on = true;
    while (phase > 0.0 && phase >= ds.lengths[index]) {
      phase -= ds.lengths[index];
      on = !on;
      if (++index == ds.count) index = 0;
    }
    // Where the segment leaves the limit box (grown by half the width), the library's dasher keeps only the
    // pieces it counts as meeting the box, and the first piece when the pattern starts painted.
    const converter::limitbox bounds{limit.x0 - grow, limit.y0 - grow, limit.x1 + grow, limit.y1 + grow};
    const bool within = contains(bounds, p0) && contains(bounds, p1);
    bool first = on;
    // Outside the stretch of the segment inside the box no piece is kept, so the walk along the pattern
    // jumps over it by whole periods, which leave the pattern where it was; the work is then bounded by the
    // box, however long the segment. Past the box it jumps to a period before the end, not out of the walk:
    // the pattern's state at the end still counts (see below).
    const double period = dashperiod(ds);
    double enter = 0.0;
    double leave = mag;
    if (!within && !stretch(p0, p1, bounds, mag, enter, leave)) enter = leave = -1.0;
    double dashremain = ds.lengths[index] - phase;
    double remain = mag;
    bool endskept = false;  // whether the last step was a piece kept
    // The point of the segment a distance along it from p0, rounded as the library rounds it.
    auto pointat = [&](double along) {
      return fpoint{tofixed(ux * along) + p0.x, tofixed(-(uy * along)) + p0.y};
    };
    fpoint q0 = p0;
    // Where the pieces are ghosts beside the box through all of its rows, the walk passes over them by whole
    // periods from the start of a dash, as a run that stands for all of them.
    // Where the pieces lie above or below the box's rows, it passes over them in the same way, with no run.
    alongspan spans[4];  // runs beside the box's left and right sides, then no pieces above and below it
    const alongspan inbounds{std::max(enter, 0.0) + 1.0, leave - 1.0};
    for (int side = 0; side < 2; ++side) {
      spans[side] = enter < 0.0 ? alongspan{1.0, 0.0} : ghostspan(p0, ux, uy, off, limit, side, inbounds);
      spans[2 + side] = enter < 0.0 ? alongspan{1.0, 0.0} : offrows(p0, uy, off, limit, side, inbounds);
    }
    const int perperiod = ds.count / 2;  // painted dashes in a period
    while (remain > 0.0) {
      if (!first && dashremain == ds.lengths[index]) {
        const double at = mag - remain;
        bool jumped = false;
        for (int k = 0; k < 4 && !jumped; ++k) {
          const alongspan& g = spans[k];
          if (!(at >= g.lo && at < g.hi)) continue;
          const double periods = std::floor((g.hi - at) / period);
          if (periods < 1.0) continue;
          remain -= periods * period;
          q0 = pointat(mag - remain);
          if (k < 2) sc.runs.push_back({ends.size(), k, static_cast<int>(periods) * perperiod});
          passedover = passedover || k >= 2;
          jumped = true;
        }
        if (jumped) continue;
      }
      if (!within && !first) {
        const double at = mag - remain;
        const double skip = at > leave + period ? std::floor(remain / period) - 1.0
                                                : std::floor((enter - period - at) / period);
        if (skip >= 1.0) {
          remain -= skip * period;
          q0 = pointat(mag - remain);
          continue;
        }
      }
      const double step = std::min(dashremain, remain);
      remain -= step;
      const fpoint q1 = pointat(mag - remain);
      endskept = on && (within || first || meets(bounds, q0, q1));
      if (endskept) {
        // A piece that rounds to no length still gets its two end caps, which cancel but begin and end
        // inside pixel rows and so make the library sample those rows.
        ends.push_back(q0);
        ends.push_back(q1);
        first = false;
      }
      dashremain -= step;
      // A piece shorter than the fixed-point error ends at once.
      if (dashremain < 1.0 / (2.0 * fixedone)) {
        if (++index == ds.count) index = 0;
        on = !on;
        dashremain += ds.lengths[index];
      }
      q0 = q1;
    }
    // Where the pattern stands painted at the segment's end and no kept piece ends there, the library begins
    // a dash of no length at the end point itself, whose caps again only make their rows sampled.
    if (on && !endskept) {
      ends.push_back(p1);
      ends.push_back(p1);
    }
  }
  converter cv(sc, w, h, limit, band.top, band.end);
  // A solid stroke of more than a few rows steps from row to row faster than the direct converter finds each
  // row afresh. Runs of ghost pieces are the general converter's alone.
  const bool tall = ends.size() == 2 && std::abs(p1.y - p0.y) > (longrows << fracbits);
  if (sc.runs.empty() && !passedover) {
    if (!tall && cv.paintdirect(ends, off, bm.data(), bm.stride())) return;
    if (cv.paintlong(ends, off, bm.data(), bm.stride())) return;
  }
  // A band of a wide stroke's rows needs of the pieces that lie wholly above or below it only their extent
  // and their places in the order of all pieces (see converter::passpiece), and a wide stroke has many such
  // pieces in every band: they are passed, and where the converter finds that it needed them all the same,
  // the stroke is converted again with every piece.
  const bool partial = (band.top > 0 || band.end < h) && 2.0 * halfwidth >= bandedwidth;
  feedpieces(cv, sc, off, partial, band);
  if (cv.paint(bm.data(), bm.stride())) return;
  converter again(sc, w, h, limit, band.top, band.end);
  feedpieces(again, sc, off, false, band);
  again.paint(bm.data(), bm.stride());
}

// A band of this many rows or fewer keeps its pixels in the cache while its segments are stroked: a walk's
// bands are a few rows each, and asking for their pixels again took a tenth of their time.
constexpr int cachedrows = 16;

// Asks for the pixels under the segment from a to b (pixels, y up) grown by margin, so that they come from
// memory while the segment before is converted: a polyline's pixels are rarely in the cache when its
// segment begins, and waiting for them costs as much as converting it. Only short segments are worth it, and
// only the band's rows: asking for another thread's rows to write would take them from it.
[[gnu::noinline]] void prefetch(const platform::bitmap& bm, point a, point b, double margin, rowband band) {
  const double x0 = std::min(a.x, b.x) - margin, x1 = std::max(a.x, b.x) + margin;
  const double y0 = std::min(a.y, b.y) - margin, y1 = std::max(a.y, b.y) + margin;
  constexpr double most = 64.0;  // the largest extent prefetched, in pixels each way
  if (!(x1 - x0 <= most && y1 - y0 <= most)) return;
  const int w = bm.width();
  const int h = bm.height();
  // Off the bitmap there is nothing to fetch; this also keeps a far point (1e30, say) out of the conversions
  // to int below.
  if (!(x1 >= 0.0 && x0 <= w && y1 >= 0.0 && y0 <= h)) return;
  const int c0 = std::max(static_cast<int>(x0), 0), c1 = std::min(static_cast<int>(x1) + 1, w - 1);
  const int r0 = std::max(static_cast<int>(h - y1), band.top);
  const int r1 = std::min(static_cast<int>(h - y0) + 1, band.end - 1);
  if (c0 > c1 || r0 > r1) return;
  const unsigned char* data = bm.data();
  const std::ptrdiff_t stride = bm.stride();
  for (int r = r0; r <= r1; ++r) {
    const unsigned char* row = data + r * stride;
    for (int c = c0 & ~(linepixels - 1); c <= c1; c += linepixels) __builtin_prefetch(row + 4 * c, 1);
  }
}

}  // namespace

// A segment whose rows, grown by more than half the width, miss the band is passed over before any of its
// work, and so is a block of segments whose points all lie in such rows: the test is the segment's, with the
// block's least and greatest y, which bound those of each of its segments.
void strokeband(scratch& sc, platform::bitmap& bm, std::span<const point> pts, const dashstyle& ds,
                double linewidth, rowband band, const yrange* blocks, std::size_t first,
                std::span<const rowband> segmentbands) {
  const double period = dashperiod(ds);
  const box far = grown(bm, farmargin);
  const double h = bm.height();
  const double reach = rowreach(linewidth);
  // The segment from point i - 1 to point i, which has finite ends, in the rows given.
  auto stroke = [&](std::size_t i, point a, point b, rowband rows) {
    double phase;
    if (!clipforstroke(a, b, far, period, phase)) return;
    if (rows.end - rows.top > cachedrows && i + 1 < pts.size()) prefetch(bm, pts[i], pts[i + 1], reach, rows);
    strokesegment(sc, bm, a, b, phase, ds, linewidth / 2.0, rows);
  };
  if (band.top == 0 && band.end == bm.height() && segmentbands.empty()) {
    for (std::size_t i = 1; i < pts.size(); ++i) {
      const point a = pts[i - 1];
      const point b = pts[i];
      if (finite(a) && finite(b)) stroke(i, a, b, band);
    }
    return;
  }
  auto misses = [&](double lo, double hi, rowband rows) {
    return h - lo + reach < rows.top || h - hi - reach > rows.end;
  };
  // One past the last segment, by the index of its second point, that the block being looked at holds; past
  // the polyline's end where its blocks are not known.
  std::size_t blockend = blocks != nullptr ? 0 : pts.size();
  for (std::size_t i = 1; i < pts.size(); ++i) {
    if (i >= blockend) {
      const std::size_t k = (first + i) / blockpoints;
      blockend = std::min((k + 1) * blockpoints - first, pts.size());
      yrange r = blocks[k];
      // The block's first segment begins at the last point of the block before, unless it begins the
      // polyline's points within this block.
      if ((first + i) % blockpoints == 0 && finite(pts[i - 1]))
        r = {std::min(r.lo, pts[i - 1].y), std::max(r.hi, pts[i - 1].y)};
      if (misses(r.lo, r.hi, band)) {
        i = blockend - 1;
        continue;
      }
    }
    const rowband rows = segmentbands.empty() ? band : segmentbands[i - 1];
    if (rows.top >= rows.end) continue;
    const point a = pts[i - 1];
    const point b = pts[i];
    if (finite(a) && finite(b) && !misses(std::min(a.y, b.y), std::max(a.y, b.y), rows))
      stroke(i, a, b, rows);
  }
}

}  // namespace drawing
