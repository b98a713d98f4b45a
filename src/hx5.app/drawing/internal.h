// The internals of drawing, shared by its files: the geometry and fixed-point types, the pieces and edges
// that the converters keep, the per-stroke scratch storage, and the arithmetic helpers kept inline here where
// they lie on the converters' hot paths. The converter itself is in converter.h, and the request-level steps
// that more than one file takes are in requests.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "windows.h"

namespace drawing {

// One dash style: count lengths in bitmap pixels, painted and skipped in turn, beginning with a painted one.
// A count of 0 is a solid line.
struct dashstyle {
  int count;
  const double* lengths;
};

// The length of one period of the dash pattern; 0 for a solid line.
inline double dashperiod(const dashstyle& ds) {
  double period = 0.0;
  for (int k = 0; k < ds.count; ++k) period += ds.lengths[k];
  return period;
}

// A point in bitmap pixels, y up from the bottom row.
struct point {
  double x;
  double y;
};

// A rectangle in bitmap pixels.
struct box {
  double x0, y0, x1, y1;
};

// How far outside the bitmap geometry is kept as it is. Beyond, polygons and segments are clipped, which
// keeps the fixed-point arithmetic of both rasterisers in range (the library's wraps at about 8 million
// pixels) and bounds the work of a dash pattern along a segment millions of pixels long.
constexpr double farmargin = 32768.0;

// A coordinate in device space with 8 fraction bits: x to the right, y down from the top row.
using fixed = std::int32_t;
constexpr int fracbits = 8;
constexpr double fixedone = 1 << fracbits;

struct fpoint {
  fixed x;
  fixed y;
};

// The corners of the piece from a to b whose sides lie off and -off from its centre line, in outline order:
// a's clockwise corner, b's, b's counter-clockwise corner, a's.
inline void piececorners(fpoint a, fpoint b, fpoint off, fpoint c[4]) {
  c[0] = {a.x - off.x, a.y - off.y};
  c[1] = {b.x - off.x, b.y - off.y};
  c[2] = {b.x + off.x, b.y + off.y};
  c[3] = {a.x + off.x, a.y + off.y};
}

constexpr int gridx = 1 << fracbits;  // x resolution of the converter: one fixed-point step
constexpr int gridy = 15;             // sub-rows sampled in a pixel row

// A quotient with its remainder; stepping keeps the remainder in 0..divisor-1.
struct quorem {
  std::int32_t quo;
  std::int64_t rem;
};

// One edge of a polygon being converted, oriented downwards.
struct edge {
  int ytop;         // first sub-row, counted from the top of the bitmap
  int heightleft;   // sub-rows still to convert
  int dir;          // +1 for an edge that ran downwards, -1 upwards
  int cell;         // x at the current sub-row's centre, rounded to the grid
  quorem x;         // x at the current sub-row's centre, exact
  quorem dxdy;      // x advance per sub-row
  quorem dxdyfull;  // x advance per pixel row
  std::int64_t dy;  // divisor of the remainders; 0 for a vertical edge
};

// The positions of the edges of one slope over up to 15 sub-rows, worked out once so that a run of sub-rows
// of such an edge is summed without stepping through it (see converter::pairsums). An edge at the sub-row
// where it stands has x = q + r / dy (r in 0..dy-1); k sub-rows further on its x is q + base[k] plus carry,
// with remainder r + md[k] less dy times carry, where carry is 1 when r + md[k] reaches dy; rounded to the
// grid, it is q + base[k] + extra, where extra (0, 1 or 2) counts the thresholds half and dy + half that r +
// md[k] reaches. Each extra changes only where r passes one of at most 32 values, the breaks: between two of
// them, the extras of every k are the same, and their running sums are kept for each such interval. A wide
// stroke's pieces are parallel, so every edge across its segment has one slope, and one table serves them.
struct slopesums {
  static constexpr int most = gridy;  // the longest run it sums
  std::int32_t quo = 0;               // the slope it is for: an edge's dxdy.quo,
  std::int64_t rem = 0;               // dxdy.rem
  std::int64_t dy = 0;                // and dy; 0 while it holds none
  std::int64_t half = 0;              // dy / 2, where rounding to the grid turns
  std::int32_t base[most + 1];        // per k, the whole part of k steps
  std::int32_t basesum[most + 1];     // per k, the sum of base over the sub-rows before k
  std::int64_t md[most + 1];          // per k, the remainder of k steps, 0..dy-1
  std::int64_t breaks[2 * most + 2];  // the values of r where an extra changes, ascending, then INT64_MAX
  std::uint8_t extras[2 * most + 3][most + 2];  // per interval between breaks, the extras of the sub-rows
                                                // before each k, summed
};

// A positive divisor of the exact area of whole rows, with its reciprocal, which makes an estimate of a
// quotient that one correction makes exact, and the whole-column step that it divides (see rowarea).
struct divisor {
  std::int64_t d = 0;      // the divisor; 0 while it holds none
  std::int64_t dy = 0;     // the divisor of the edge's positions, which the step depends on too
  double inverse = 0.0;    // 1 / d
  bool stepready = false;  // whether step holds the step for d and dy
  quorem step{};           // gridy * gridx * dy divided by d
  // The quotient of t (0 or more) by d, with its remainder.
  quorem quotient(std::int64_t t) const {
    // Below 2^52, t and so the estimate are within one of the quotient; past it, t / d is done as it is.
    if (t >= (std::int64_t{1} << 52)) return {static_cast<std::int32_t>(t / d), t % d};
    std::int64_t q = static_cast<std::int64_t>(static_cast<double>(t) * inverse);
    std::int64_t r = t - q * d;
    if (r < 0) {
      --q;
      r += d;
    } else if (r >= d) {
      ++q;
      r -= d;
    }
    return {static_cast<std::int32_t>(q), r};
  }
};

// Coverage accumulators of one pixel: the height covered from its left side on and the area that its left
// part leaves uncovered, both in grid units and signed by the edge's side. The two are packed into one
// integer, height times 2^32 plus area, so that adding to a cell, the converter's commonest step, is one
// addition; both stay far within 32 bits, and the borrow that a negative area takes from the height comes
// back when unpacking.
using cell = std::int64_t;

constexpr cell share(int area, int height) {
  return std::int64_t{height} * (std::int64_t{1} << 32) + area;
}
inline int areaof(cell c) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(c)));
}
inline int heightof(cell c) {
  return static_cast<int>((c - areaof(c)) >> 32);
}

// How many rows ahead of the row being painted a long stroke's pixels are prefetched.
constexpr int rowsahead = 4;

// Pixels in a cache line.
constexpr int linepixels = 16;

// Edges that one piece of a stroke can have crossing one sub-row: two, or a few more where clipping splits
// an edge.
constexpr int maxactive = 8;

// One piece of a stroke being converted: its edges, sorted by first sub-row, lie in one run of the stroke's
// edges.
struct piece {
  int next;                 // index of its next edge not yet reached
  int end;                  // one past its last edge
  int top;                  // its first pixel row
  int order;                // its place among the stroke's pieces that have edges, ghosts included
  edge* active[maxactive];  // its edges crossing the current sub-row, in order of x
  int nactive = 0;          // entries of active in use
};

// An active edge of a stroke's row, among those of all its pieces: its x now and a whole row on, both
// rounded to the grid, and its place in the pieces' order.
struct rowedge {
  int now;           // x at the current sub-row's centre
  int seq;           // its place among the row's edges, piece after piece
  int then;          // x a whole pixel row further down
  std::int64_t key;  // its piece's place in the order of all pieces, ghosts included (see piecekey)
};

// An active edge of a stretch of rows, among those of all the stroke's pieces: its x at the stretch's top
// and at the top of the row below it, in grid steps, unrounded.
struct stretchedge {
  double top;    // x at the centre of the stretch's first sub-row
  double foot;   // x at the centre of the first sub-row below the stretch
  bool upright;  // whether it is upright, and so stands at x top all along
};

// A piece of a wide stroke that lies beside the limit box, within its rows, without reaching it: the box
// folds all of its edges onto one of its sides, where they cover nothing. Such a piece is kept as the few
// facts that can still change the picture: the rows its folded edges begin or end in, which are sampled
// (marked when it is added), and where those edges lie, since an edge that passes the box's side within a
// row makes the library sample that row too (see piecesinorder). A stroke of width 32767 has thousands of
// them for every segment near the bitmap, so converting them row by row as pieces would cost far more than
// the pixels the stroke paints.
struct ghostedge {
  int side;   // 0: folded onto the box's left side, 1: onto its right side
  int first;  // the first pixel row it spans whole
  int end;    // one past the last
  int top;    // its piece's first pixel row
  int order;  // its piece's place among the stroke's pieces, as piece::order
};

// A run of ghost pieces, one after another along a segment, each beside the limit box on one side through
// all of the box's rows, with its edges along the segment above and below them: every such piece folds to
// two edges down that side from the box's top to its bottom, which mark no row, so the run stands for all of
// its pieces at once (see converter::addghostrun) and the dash walk passes over them without making them.
struct ghostrun {
  std::size_t at;  // the index in scratch::ends of the first piece after the run
  int side;        // 0: beside the box's left side, 1: its right side
  int count;       // the pieces in the run
};

// The direct converter's limits: the largest extent of a stroke in pixel columns and rows, and the most
// pieces. Within them its arithmetic is exact (see directedge) and a row's positions, relative to the
// stroke's first column, fit in 16 bits.
constexpr int directcolumns = 100;
constexpr int directrows = 64;
constexpr int directpieces = 64;

// The most columns that the long-stroke converter paints a row of a thin piece in from cells of its own:
// two groups of four pixels.
constexpr int thincolumns = 8;

// A solid stroke taller than this many rows goes to the long-stroke converter even where it fits the direct
// one's limits.
constexpr int longrows = 8;

// Added to an edge's x, relative to its upper end, so that the direct converter truncates a positive
// quotient: more, in grid units, than twice the x extent of any edge it takes, since the order of two edges
// is checked where they would be a row beyond a row they both span.
constexpr int directbias = 1 << 17;

// An edge for the direct converter, which finds x at any sub-row without stepping. Rounded to the grid, x
// at the centre of sub-row s is a.x + floor((t(s) + dy / 2) / dy) with the library's numerator t(s), which
// grows linearly with s, and its divisor dy. In double precision the numerator is exact, and within the
// converter's limits the product with the divisor's reciprocal lies at least 1/(2 dy) from the next
// integers, far beyond its rounding error, so truncating it gives the floor exactly.
struct directedge {
  fpoint a;           // upper end
  int ytop;           // first sub-row
  int ybot;           // one past the last
  double numerator;   // t(ytop) + dy / 2 + 1/2 + directbias * dy
  double slope;       // numerator increase per sub-row
  double reciprocal;  // 1 / dy
  std::int64_t ex;    // x extent, scaled as the library scales it
  std::int64_t ey;    // y extent, scaled: the divisor dy
  bool stepsready;    // whether the two steps below are computed; whole rows need them
  quorem dxdy;        // x advance per sub-row, as the library divides it
  quorem dxdyfull;    // x advance per pixel row
};

// A piece for the direct converter: the edges down its two sides, each side one or two edges from the
// piece's top to its bottom (horizontal edges have none).
struct directpiece {
  directedge side[2][2];  // side 0: the edges the outline runs down, side 1: those it runs up
  int nside[2];           // edges in each side
  int ytop;               // first sub-row
  int ybot;               // one past the last
};

// An edge for the long-stroke converter, which steps x from row to row and finds it in closed form where the
// edge or its piece begins: the library's position at the centre of sub-row s is a.x + t(s) / ey exactly,
// with its numerator t(s) (see longx). It also keeps the divisions that the exact area of a row needs done
// once, since every row of the edge has the same.
struct longedge {
  fpoint a;          // upper end of the line it lies on
  int ytop;          // first sub-row
  int ybot;          // one past the last
  std::int64_t ex;   // x extent of the line, scaled as the library scales it
  std::int64_t ey;   // y extent, scaled: the divisor of its positions; 0 for a vertical edge
  quorem dxdy;       // x advance per sub-row
  quorem dxdyfull;   // x advance per pixel row
  std::int64_t run;  // the x advance per pixel row times ey, made positive: the divisor of crossing heights
  double inverse;    // 1 / run, for an estimate that one correction makes exact
  quorem climb;      // the height in sub-rows, times run, that the edge takes to cross one column
};

// A piece for the long-stroke converter: each side a chain of edges, one after another from the piece's top
// to its bottom, and where the converter stands on each.
struct longpiece {
  int edge[2];  // each side's edge at the sub-row reached, an index into scratch::longedges
  int end[2];   // one past each side's last edge
  int ytop;     // first sub-row
  int ybot;     // one past the last
  quorem x[2];  // each side's x at the centre of the first sub-row of row xrow[side]
  int xrow[2];  // the row x[side] is for; -1 when it is to be found afresh
};

// The bitmap rows from top to one before end.
struct rowband {
  int top, end;
};

// Scratch storage for strokes, kept between records so that drawing allocates nothing once warm. It belongs
// to the one thread that strokes with it and holds nothing between strokes that the next one depends on,
// beyond the blending tables of the colour it last painted with.
struct scratch {
  std::vector<edge> edges;        // edges of the stroke being converted, piece by piece
  std::vector<piece> pieces;      // its pieces
  std::vector<rowedge> order;     // the active edges of all pieces in one row, for piecesinorder
  std::vector<int> alongorder;    // the stroke's pieces (indices) in the order they were added
  std::vector<int> seqbase;       // per piece, the place in a row's list of its first active edge
  std::vector<ghostedge> ghosts;  // the folded edges of the stroke's ghost pieces
  std::vector<int> ghostrows[2];  // per side, per bitmap row and one more: ghost edges spanning the row
                                  // (first as differences, then summed); 0 between uses
  std::vector<std::int64_t> ghostkeys[2][2];  // per side, per row: the least and the greatest piece key of
                                              // a ghost edge there; worked out only when a row needs them
  std::vector<int> ghostfill;                 // scratch for working them out: the next row not yet filled
  std::vector<std::size_t> ghostorder;        // and the ghost edges of one side in order of key
  std::vector<stretchedge> stretch;           // the active edges of all pieces over a stretch of rows
  std::vector<quorem> skipped;                // the edges' positions at a band's top, as skipto finds them
  std::vector<fpoint> ends;                   // the ends of the current segment's pieces, two a piece
  std::vector<ghostrun> runs;                 // the current segment's runs of ghost pieces, in order
  std::vector<directpiece> direct;            // the direct converter's pieces
  std::vector<longpiece> longs;               // the long-stroke converter's pieces
  std::vector<longedge> longedges;            // and their edges, side by side, piece after piece
  std::vector<int> coverage;           // one row of coverage from the first painted column, then 3 empty
  std::vector<cell> cells;             // one row of cells: left of the painted columns, those, right of them
  std::vector<unsigned char> sampled;  // per bitmap row, 1 where the stroke's row is sampled; 0 between uses
  std::vector<std::uint64_t> hidden;  // per row of a band, a bit per column that later segments cover in full
  std::vector<unsigned char> rowhidden;  // per row of the band, 1 where they cover all its columns
  std::vector<rowband> segmentrows;      // per segment of a request, the rows of the band it is stroked in
  std::uint32_t source = 0;              // the pixel value strokes paint with
  bool sourceready = false;              // whether the two tables below hold source's shares
  std::uint32_t sourcelow[256] = {};     // source's red and blue times each alpha, as mul8x2 leaves them
  std::uint32_t sourcehigh[256] = {};    // source's alpha and green times each alpha
};

// ---------------------------------------------------------------------------------------------------------
// Geometry in pixels

inline box grown(const platform::bitmap& bm, double margin) {
  return {-margin, -margin, bm.width() + margin, bm.height() + margin};
}

inline bool inside(const box& b, point p) {
  return p.x >= b.x0 && p.x <= b.x1 && p.y >= b.y0 && p.y <= b.y1;
}

inline bool finite(point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

// ---------------------------------------------------------------------------------------------------------
// Fixed point and blending arithmetic

// Rounds to the nearest 1/256, ties to even, as the library's conversion does.
inline fixed tofixed(double v) {
  // Adding 1.5 * 2^44 leaves v * 256 rounded in the low 32 bits of the sum's significand.
  const double shifted = v + 26388279066624.0;
  std::int64_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  return static_cast<fixed>(static_cast<std::uint32_t>(bits));
}

// Alpha 0..255 of a coverage 0..2 * gridx * gridy.
inline int alphaof(int area) {
  return (area + (area << 4) + 256) >> 9;
}

inline void normalise(quorem& q, std::int64_t divisor) {
  if (q.rem < 0) {
    --q.quo;
    q.rem += divisor;
  } else if (q.rem >= divisor) {
    ++q.quo;
    q.rem -= divisor;
  }
}

inline void advance(edge& e, const quorem& by) {
  if (e.dy == 0) return;
  e.x.quo += by.quo;
  e.x.rem += by.rem;
  normalise(e.x, e.dy);
  e.cell = e.x.quo + static_cast<int>(e.x.rem >= e.dy / 2);
}

// Lerps each byte of dst towards src by a/255, rounding as the library's span renderer does.
inline std::uint32_t mul8x2(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t t = (a & 0xff00ffu) * b + 0x7f007fu;
  return ((t + ((t >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
}
inline std::uint32_t add8x2(std::uint32_t a, std::uint32_t b) {
  std::uint32_t t = a + b;
  t |= 0x1000100u - ((t >> 8) & 0xff00ffu);
  return t & 0xff00ffu;
}

// Fills sc's blending tables for the pixel value, unless they hold it already.
void setsource(scratch& sc, std::uint32_t pixel);

// Whether a row's edges, put in order of x (of their places where equal), keep that order a whole pixel row
// further down; where they do, they are left in order of x, but edges at one x that stand at one x a row on
// too may be left in any order among themselves.
bool staysinorder(std::vector<rowedge>& order);

}  // namespace drawing
