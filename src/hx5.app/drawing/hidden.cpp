// Which rows of a band each segment of a request is stroked in: those that later segments cover in full are
// passed over.
//
// A request's segments are stroked one after another, each blending its coverage over what those before it
// left, and the pen's colour is opaque: a pixel that a segment covers in full takes its colour whatever lay
// there before. So where later segments between them cover every pixel of a row in full, nothing that an
// earlier segment paints in that row survives, and the earlier segment need not be converted there. A stroke
// far wider than the bitmap covers nearly all of it in full with nearly every segment, and each dash of a
// dashed one a strip across it, so the last few segments of such a polyline cover the whole bitmap between
// them and the thousands before them are not converted at all.
//
// Going back from the request's last segment, a band notes, a bit a pixel, the pixels of its rows that the
// segments passed cover in full; a segment is stroked in the rows from its first to its last one with a
// pixel not so covered, and not at all where there is none. The conversion of a band is exact whatever its
// rows, so the bytes are those of stroking every segment in every row.

#include "converter.h"
#include "requests.h"

namespace drawing {

namespace {

// How far inside a piece a pixel must lie to count as covered in full, in pixels: far beyond the rounding of
// the piece's corners to 1/256 of a pixel and of its edges' ends to the 15 sub-rows of a row, after which
// every sample of such a pixel lies inside.
constexpr double inset = 0.25;

// How many wide segments in a row, going back, may cover nothing not covered already before the notes are
// no longer kept: at least this many, and twice as many as have covered something new so far. A polyline
// that retraces one line leaves the gaps between its dashes uncovered however many segments it has, and
// noting what each covers costs about half as much as converting it; but the last few pixels of a band's
// rows to be covered, near a corner of the bitmap say, can take as many segments again as all the others.
constexpr int fruitless = 64;

// An interval of x.
struct xspan {
  double lo, hi;
};

// Narrows s to the x where lo <= a x + b <= hi.
void keepbetween(xspan& s, double a, double b, double lo, double hi) {
  if (a == 0.0) {
    if (b < lo || b > hi) s = {1.0, 0.0};
    return;
  }
  double x0 = (lo - b) / a;
  double x1 = (hi - b) / a;
  if (a < 0.0) std::swap(x0, x1);
  s.lo = std::max(s.lo, x0);
  s.hi = std::min(s.hi, x1);
}

// The pixels of a band's rows that the segments passed so far cover in full, a bit each in sc.hidden, with
// the rows they cover whole in sc.rowhidden.
class hiddenpixels {
 public:
  hiddenpixels(scratch& sc, int columns, rowband band)
      : sc_(sc), columns_(columns), words_((columns + 63) / 64), band_(band) {
    const std::size_t rows = static_cast<std::size_t>(band.end - band.top);
    sc_.hidden.assign(rows * static_cast<std::size_t>(words_), 0);
    sc_.rowhidden.assign(rows, 0);
    // The bits past the last column count as covered, so that a row is whole when all its words are full.
    if (columns % 64 != 0) {
      const std::uint64_t past = ~std::uint64_t{0} << (columns % 64);
      for (std::size_t r = 0; r < rows; ++r)
        sc_.hidden[(r + 1) * static_cast<std::size_t>(words_) - 1] = past;
    }
  }
  int columns() const { return columns_; }
  bool whole(int r) const { return sc_.rowhidden[static_cast<std::size_t>(r - band_.top)] != 0; }
  bool all() const { return wholerows_ == band_.end - band_.top; }
  // Notes columns c0 to one before c1 of row r as covered; whether any of them was not before.
  bool mark(int r, int c0, int c1) {
    std::uint64_t* row = sc_.hidden.data() + static_cast<std::size_t>(r - band_.top) * words_;
    std::uint64_t added = 0;
    for (int w = c0 / 64; w <= (c1 - 1) / 64; ++w) {
      const int lo = std::max(c0 - 64 * w, 0);
      const int hi = std::min(c1 - 64 * w, 64);
      const std::uint64_t bits =
          (hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1) & ~((std::uint64_t{1} << lo) - 1);
      added |= bits & ~row[w];
      row[w] |= bits;
    }
    if (added == 0) return false;
    if (std::all_of(row, row + words_, [](std::uint64_t w) { return w == ~std::uint64_t{0}; })) {
      sc_.rowhidden[static_cast<std::size_t>(r - band_.top)] = 1;
      ++wholerows_;
    }
    return true;
  }

 private:
  scratch& sc_;        // where the bits are kept
  int columns_;        // the bitmap's columns
  int words_;          // words of bits a row
  rowband band_;       // the rows noted
  int wholerows_ = 0;  // rows covered whole
};

// A segment's pieces in device space, in pixels: along the unit direction (ex, ey) from its first end
// (px, py), the distances from 0 to length that its dash pattern paints, to halfwidth either side of the
// line.
//
// Where the segment reaches far beyond the bitmap, the library's dasher keeps only the pieces that it counts
// as meeting the limit box grown by half the width, which is every piece with an end in that box. A piece
// that covers a pixel of the bitmap has a point within half the width of it, and so inside the box at least
// 0.4 of half the width from its corners, 25 pixels or more for the strokes noted here; a dash, at most a few
// pixels long, through that point cannot have both ends outside the box. So every piece taken here is one
// that the dasher keeps.
struct segmentshape {
  double px, py, ex, ey, length, halfwidth;
  const dashstyle* ds;
  double period, phase;
};

// Notes the pixels of row r that the piece from distance d0 to d1 covers in full, of those from xs (the
// columns inside both of its sides); whether any was new.
bool markpiece(hiddenpixels& hp, const segmentshape& g, int r, xspan xs, double d0, double d1) {
  d0 = std::max(d0, 0.0);
  d1 = std::min(d1, g.length);
  if (d1 - d0 <= 2.0 * inset) return false;
  for (const double y : {static_cast<double>(r), r + 1.0})
    keepbetween(xs, g.ex, g.ey * (y - g.py) - g.ex * g.px, d0 + inset, d1 - inset);
  const int c0 = static_cast<int>(std::ceil(std::max(xs.lo, 0.0)));
  const int c1 = static_cast<int>(std::floor(std::min(xs.hi, static_cast<double>(hp.columns()))));
  return c0 < c1 && hp.mark(r, c0, c1);
}

// Notes the pixels of rows r0 to one before r1 that the segment covers in full; whether any was new.
bool marksegment(hiddenpixels& hp, const segmentshape& g, int r0, int r1) {
  bool added = false;
  for (int r = r0; r < r1; ++r) {
    if (hp.whole(r)) continue;
    // The columns whose pixels lie inside both sides of the stroke.
    xspan xs{0.0, static_cast<double>(hp.columns())};
    const double side = g.halfwidth - inset;
    for (const double y : {static_cast<double>(r), r + 1.0})
      keepbetween(xs, -g.ey, g.ey * g.px + g.ex * (y - g.py), -side, side);
    if (!(xs.lo + 1.0 <= xs.hi)) continue;
    if (g.ds->count == 0) {
      added |= markpiece(hp, g, r, xs, 0.0, g.length);
      continue;
    }
    // The distances along the segment that the row's pixels inside its sides span, and the dashes there.
    double tlo = HUGE_VAL;
    double thi = -HUGE_VAL;
    for (const double y : {static_cast<double>(r), r + 1.0}) {
      for (const double x : {xs.lo, xs.hi}) {
        const double t = g.ex * (x - g.px) + g.ey * (y - g.py);
        tlo = std::min(tlo, t);
        thi = std::max(thi, t);
      }
    }
    tlo = std::max(tlo, 0.0);
    thi = std::min(thi, g.length);
    for (double base = std::floor((tlo + g.phase) / g.period) * g.period - g.phase; base <= thi;
         base += g.period) {
      double at = base;
      for (int k = 0; k < g.ds->count; ++k) {
        if (k % 2 == 0) added |= markpiece(hp, g, r, xs, at, at + g.ds->lengths[k]);
        at += g.ds->lengths[k];
      }
    }
  }
  return added;
}

// The shape of the segment from a to b (pixels, y up, clipped as strokeband clips it) with the pen given, as
// strokesegment makes its pieces; false where it paints nothing.
bool shapeof(const platform::bitmap& bm, point a, point b, double phase, const dashstyle& ds,
             double halfwidth, segmentshape& g) {
  const int h = bm.height();
  const fpoint p0{tofixed(a.x), tofixed(h - a.y)};
  const fpoint p1{tofixed(b.x), tofixed(h - b.y)};
  if (p0.x == p1.x && p0.y == p1.y) return false;
  const direction dir = directionof(p0, p1);
  const fixed grow = tofixed(halfwidth);
  const converter::limitbox limit = limitof(p0, p1, grow, bm.width(), h);
  if (limit.x0 >= limit.x1 || limit.y0 >= limit.y1) return false;
  g = {p0.x / fixedone, p0.y / fixedone, dir.ux, -dir.uy, dir.mag, halfwidth, &ds, dashperiod(ds), phase};
  return true;
}

// Fills sc.segmentrows with the rows of the band that each of the request's segments is to be stroked in;
// false, having filled nothing, where no stroke is wide enough to cover a row of the bitmap in full.
bool findhidden(scratch& sc, const platform::bitmap& bm, std::span<const stroke> strokes, rowband band) {
  std::size_t segments = 0;
  bool wide = false;
  for (const stroke& s : strokes) {
    segments += s.pts.size() > 1 ? s.pts.size() - 1 : 0;
    wide = wide || s.linewidth >= bandedwidth;
  }
  if (!wide || band.top >= band.end) return false;
  sc.segmentrows.assign(segments, rowband{0, 0});
  hiddenpixels hp(sc, bm.width(), band);
  const box far = grown(bm, farmargin);
  const int h = bm.height();
  int stale = 0;   // wide segments in a row that covered nothing new
  int useful = 0;  // wide segments that did
  std::size_t at = segments;
  for (auto s = strokes.rbegin(); s != strokes.rend(); ++s) {
    const double reach = rowreach(s->linewidth);
    const double period = dashperiod(*s->ds);
    for (std::size_t i = s->pts.size(); i-- > 1;) {
      --at;
      // Every row is covered, so no segment before this one shows.
      if (hp.all()) return true;
      point a = s->pts[i - 1];
      point b = s->pts[i];
      // The rows of the band it can paint, and of those the first and the last not covered.
      int r0 = 0;
      int r1 = 0;
      if (!segmentrows(a, b, h, reach, r0, r1)) continue;
      int first = std::max(r0, band.top);
      int last = std::min(r1, band.end);
      while (first < last && hp.whole(first)) ++first;
      while (last > first && hp.whole(last - 1)) --last;
      if (first >= last) continue;
      sc.segmentrows[at] = {first, last};
      if (s->linewidth < bandedwidth || stale >= std::max(fruitless, 2 * useful)) continue;
      double phase;
      segmentshape g;
      if (!clipforstroke(a, b, far, period, phase) ||
          !shapeof(bm, a, b, phase, *s->ds, s->linewidth / 2.0, g))
        continue;
      if (marksegment(hp, g, first, last)) {
        ++useful;
        stale = 0;
      } else {
        ++stale;
      }
    }
  }
  return true;
}

}  // namespace

void strokeall(scratch& sc, platform::bitmap& bm, std::span<const stroke> strokes, rowband band) {
  const bool hides = findhidden(sc, bm, strokes, band);
  std::size_t first = 0;  // the stroke's first segment among the request's
  for (const stroke& s : strokes) {
    const std::size_t n = s.pts.size() > 1 ? s.pts.size() - 1 : 0;
    setsource(sc, s.pixel);
    strokeband(
        sc, bm, s.pts, *s.ds, s.linewidth, band, s.blocks, s.first,
        hides ? std::span<const rowband>(sc.segmentrows).subspan(first, n) : std::span<const rowband>());
    first += n;
  }
}

}  // namespace drawing
