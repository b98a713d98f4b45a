// The pen, and stroked polylines and filled polygons drawn into the current slot's bitmap.
//
// Polygons are filled by the drawing library. Strokes are scan-converted here, straight into the bitmap's
// pixels: every segment is a stroke of its own (a rectangle with butt ends, or with dashes the run of such
// rectangles that its pattern leaves), and stroking one segment through the library costs far more in
// setting up its path, stroker and converter than in painting its few pixels. The arithmetic below follows
// the library's own converter for a path of one segment step for step: 24.8 fixed-point corners; 15 sub-rows
// a pixel row, sampled at their centres with x rounded to 1/256 pixel; a pixel row in one step, in exact
// area, where no edge begins, ends or crosses in it; the same coverage-to-alpha mapping and the same rounding
// when blending. So the picture is the one the library draws for one path per segment, which the drawing
// tests check pixel by pixel.
//
// Two converters share that arithmetic. A short stroke whose pieces lie inside its clip box, nearly every
// segment of a plotted curve, goes to the direct converter, which needs no edge list; any other to the
// general one, which keeps an active edge list per piece and clips to the box.

#include "drawing.h"

#include <cairo.h>
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "windows.h"

int linecolor = 0;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Types and constants

// One dash style: count lengths in bitmap pixels, painted and skipped in turn, beginning with a painted one.
// A count of 0 is a solid line.
struct dashstyle {
  int count;
  const double* lengths;
};

constexpr double ls1[] = {1, 0};
constexpr double ls2[] = {3, 1};
constexpr double ls3[] = {3, 4, 3, 1};
constexpr double ls4[] = {4, 4};
constexpr double ls5[] = {3, 4, 3, 1, 3, 1};
constexpr double ls6[] = {4, 7};

// The host's dash styles 1..6, indexed by style minus one.
constexpr int nstyles = 6;
constexpr dashstyle linestyles[nstyles] = {{0, ls1}, {2, ls2}, {4, ls3}, {2, ls4}, {6, ls5}, {2, ls6}};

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

// Coverage accumulators of one pixel: the height covered from its left side on and the area that its left
// part leaves uncovered, both in grid units and signed by the edge's side. The two are packed into one
// integer, height times 2^32 plus area, so that adding to a cell, the converter's commonest step, is one
// addition; both stay far within 32 bits, and the borrow that a negative area takes from the height comes
// back when unpacking.
using cell = std::int64_t;

constexpr cell share(int area, int height) {
  return std::int64_t{height} * (std::int64_t{1} << 32) + area;
}
int areaof(cell c) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(c)));
}
int heightof(cell c) {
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

// The direct converter's limits: the largest extent of a stroke in pixel columns and rows, and the most
// pieces. Within them its arithmetic is exact (see directedge) and a row's positions, relative to the
// stroke's first column, fit in 16 bits.
constexpr int directcolumns = 100;
constexpr int directrows = 64;
constexpr int directpieces = 64;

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

// ---------------------------------------------------------------------------------------------------------
// State

// The module's state: the pen, one for every slot and alive for the whole process, and scratch storage
// kept between records so that drawing allocates nothing once warm. linecolor lives outside, since the
// polygon requests store into it directly.
struct drawingstate {
  int linestyle = 0;  // row of linestyles in use, 0..5
  int linewidth = 0;  // stroke width in bitmap pixels, 0 or more; 0 is the thinnest visible line
  int ncolor = 0;     // entries tcolor can hold; 0 means there is no table
  std::unique_ptr<float[]> tcolor;  // ncolor entries of red, green, blue, 0..1 each
  std::vector<point> points;        // the record's points in pixels
  std::vector<edge> edges;          // edges of the stroke being converted, piece by piece
  std::vector<piece> pieces;        // its pieces
  std::vector<rowedge> order;       // the active edges of all pieces in one row, for piecesinorder
  std::vector<ghostedge> ghosts;    // the folded edges of the stroke's ghost pieces
  std::vector<int> ghostrows[2];    // per side, per bitmap row and one more: ghost edges spanning the row
                                    // (first as differences, then summed); 0 between uses
  std::vector<std::int64_t> ghostkeys[2][2];  // per side, per row: the least and the greatest piece key of
                                              // a ghost edge there; worked out only when a row needs them
  std::vector<int> ghostfill;                 // scratch for working them out: the next row not yet filled
  std::vector<std::size_t> ghostorder;        // and the ghost edges of one side in order of key
  std::vector<fpoint> ends;                   // the ends of the current segment's pieces, two a piece
  std::vector<directpiece> direct;            // the direct converter's pieces
  std::vector<int> coverage;           // one row of coverage from the first painted column, then 3 empty
  std::vector<cell> cells;             // one row of cells: left of the painted columns, those, right of them
  std::vector<unsigned char> sampled;  // per bitmap row, 1 where the stroke's row is sampled; 0 between uses
  std::uint32_t source = 0;            // the pixel value strokes paint with
  bool sourceready = false;            // whether the two tables below hold source's shares
  std::uint32_t sourcelow[256] = {};   // source's red and blue times each alpha, as mul8x2 leaves them
  std::uint32_t sourcehigh[256] = {};  // source's alpha and green times each alpha
};
drawingstate state;

// ---------------------------------------------------------------------------------------------------------
// Pen colour and geometry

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

box grown(const platform::bitmap& bm, double margin) {
  return {-margin, -margin, bm.width() + margin, bm.height() + margin};
}

bool inside(const box& b, point p) {
  return p.x >= b.x0 && p.x <= b.x1 && p.y >= b.y0 && p.y <= b.y1;
}

bool finite(point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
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

// The four sides of a box, as half planes that keep the inside.
enum class side { left, right, bottom, top };
constexpr side sides[] = {side::left, side::right, side::bottom, side::top};

// How far p lies inside the side's half plane; negative outside.
double depth(const box& bx, side sd, point p) {
  switch (sd) {
    case side::left:
      return p.x - bx.x0;
    case side::right:
      return bx.x1 - p.x;
    case side::bottom:
      return p.y - bx.y0;
    case side::top:
      return bx.y1 - p.y;
  }
  return 0.0;
}

// Where the line through from and to crosses the side's line. The crossing is reckoned from the point from,
// by the slope, so that a far point (1e30 pixels away, say) costs no precision near the bitmap.
point crossing(const box& bx, side sd, point from, point to) {
  if (sd == side::left || sd == side::right) {
    const double c = sd == side::left ? bx.x0 : bx.x1;
    return {c, from.y + (c - from.x) * ((to.y - from.y) / (to.x - from.x))};
  }
  const double c = sd == side::bottom ? bx.y0 : bx.y1;
  return {from.x + (c - from.y) * ((to.x - from.x) / (to.y - from.y)), c};
}

// Clips the segment a-b to the box, moving each end that lies outside onto the box's edge. False when no part
// of the segment lies in the box.
bool clipsegment(point& a, point& b, const box& bx) {
  for (const side sd : sides) {
    const bool ain = depth(bx, sd, a) >= 0.0;
    const bool bin = depth(bx, sd, b) >= 0.0;
    if (!ain && !bin) return false;
    if (!ain) a = crossing(bx, sd, b, a);
    if (!bin) b = crossing(bx, sd, a, b);
  }
  return true;
}

// Clips a closed polygon to the box, one side at a time (Sutherland-Hodgman). Inside the box the result has
// the same winding number everywhere as the original, so its non-zero fill is the same there.
std::vector<point> clippolygon(const std::vector<point>& poly, const box& bx) {
  std::vector<point> in = poly;
  std::vector<point> out;
  for (const side sd : sides) {
    if (in.empty()) break;
    out.clear();
    point prev = in.back();
    bool previn = depth(bx, sd, prev) >= 0.0;
    for (const point p : in) {
      const bool pin = depth(bx, sd, p) >= 0.0;
      if (pin != previn) out.push_back(pin ? crossing(bx, sd, p, prev) : crossing(bx, sd, prev, p));
      if (pin) out.push_back(p);
      prev = p;
      previn = pin;
    }
    in.swap(out);
  }
  return in;
}

// ---------------------------------------------------------------------------------------------------------
// Fills

// Whether the slot can draw. An error of the drawing library (for want of memory, say) sticks to the context,
// which would then draw nothing more; the bitmap makes such a context afresh, with the slot's settings, when
// it is next asked for it. False, with a line, when no fresh one can be had either.
bool keepdrawing(platform::bitmap& bm) {
  const cairo_status_t status = cairo_status(bm.context());
  if (status == CAIRO_STATUS_SUCCESS) return true;
  std::fprintf(stderr, "hx5:pathop: the bitmap no longer draws: %s.\n", cairo_status_to_string(status));
  return false;
}

void fillpolygon(cairo_t* cr, const platform::bitmap& bm, const std::vector<point>& pts) {
  const box far = grown(bm, farmargin);
  const bool near = std::all_of(pts.begin(), pts.end(), [&](point p) { return inside(far, p); });
  const std::vector<point> clipped = near ? std::vector<point>{} : clippolygon(pts, grown(bm, 1.0));
  const std::vector<point>& poly = near ? pts : clipped;
  if (poly.size() < 3) return;
  cairo_new_path(cr);
  cairo_move_to(cr, poly[0].x, poly[0].y);
  for (std::size_t i = 1; i < poly.size(); ++i) cairo_line_to(cr, poly[i].x, poly[i].y);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
}

// ---------------------------------------------------------------------------------------------------------
// The stroke converter

// Rounds to the nearest 1/256, ties to even, as the library's conversion does.
fixed tofixed(double v) {
  // Adding 1.5 * 2^44 leaves v * 256 rounded in the low 32 bits of the sum's significand.
  const double shifted = v + 26388279066624.0;
  std::int64_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  return static_cast<fixed>(static_cast<std::uint32_t>(bits));
}

// Alpha 0..255 of a coverage 0..2 * gridx * gridy.
int alphaof(int area) {
  return (area + (area << 4) + 256) >> 9;
}

void normalise(quorem& q, std::int64_t divisor) {
  if (q.rem < 0) {
    --q.quo;
    q.rem += divisor;
  } else if (q.rem >= divisor) {
    ++q.quo;
    q.rem -= divisor;
  }
}

void advance(edge& e, const quorem& by) {
  if (e.dy == 0) return;
  e.x.quo += by.quo;
  e.x.rem += by.rem;
  normalise(e.x, e.dy);
  e.cell = e.x.quo + static_cast<int>(e.x.rem >= e.dy / 2);
}

// Lerps each byte of dst towards src by a/255, rounding as the library's span renderer does.
std::uint32_t mul8x2(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t t = (a & 0xff00ffu) * b + 0x7f007fu;
  return ((t + ((t >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
}
std::uint32_t add8x2(std::uint32_t a, std::uint32_t b) {
  std::uint32_t t = a + b;
  t |= 0x1000100u - ((t >> 8) & 0xff00ffu);
  return t & 0xff00ffu;
}
// The pen's share of a pixel blended at alpha a, both halves as mul8x2 leaves them, for every a: a record's
// strokes blend thousands of pixels with one colour.
void setsource(std::uint32_t pixel) {
  if (pixel == state.source && state.sourceready) return;
  state.source = pixel;
  state.sourceready = true;
  for (std::uint32_t a = 0; a < 256; ++a) {
    state.sourcelow[a] = mul8x2(pixel, a);
    state.sourcehigh[a] = mul8x2(pixel >> 8, a);
  }
}

// Lerps each byte of dst towards the pen's colour by a/255, rounding as the library's span renderer does.
[[gnu::always_inline]] inline std::uint32_t blend(std::uint32_t a, std::uint32_t dst) {
  const std::uint32_t na = 255u - a;
  return add8x2(state.sourcelow[a], mul8x2(dst, na)) | add8x2(state.sourcehigh[a], mul8x2(dst >> 8, na)) << 8;
}

// Converts the pieces of one stroke and paints their coverage into the bitmap.
//
// The library converts a stroke as one polygon. Here each piece (the rectangle of a solid segment or of one
// dash) keeps its own short list of edges crossing the current row, usually two, which saves the sorting of
// one list for all; the pieces never overlap, so their coverages add up to the polygon's. What the pieces
// share is the library's choice for each pixel row between one exact step and 15 sampled sub-rows: a row is
// sampled when any edge of any piece begins or ends inside it, or two edges cross in it, of one piece or of
// two.
//
// Its steps, like strokesegment and prefetch below, are kept out of line (gnu::noinline) so that a profile of
// the stroke benchmark shows which step the time goes to; measured side by side, that costs nothing against
// letting the compiler inline them.
class converter {
 public:
  // A converter for a bitmap of columns by rows whose polygon is clipped to limit (fixed point, device
  // space), as the library clips a stroke's polygon to the stroke's approximate extent within the bitmap.
  struct limitbox {
    fixed x0, y0, x1, y1;
  };
  converter(int columns, int rows, limitbox limit) : columns_(columns), rows_(rows), limit_(limit) {
    state.edges.clear();
    state.pieces.clear();
    state.ghosts.clear();
    const std::size_t ncells = static_cast<std::size_t>(columns) + 2;
    if (state.cells.size() != ncells) state.cells.assign(ncells, 0);
    // Room for every column, and for the three past them that blitcoverage reads.
    const std::size_t ncoverage = static_cast<std::size_t>(std::max(columns, directcolumns)) + 3;
    if (state.coverage.size() != ncoverage) state.coverage.assign(ncoverage, 0);
    if (state.sampled.size() != static_cast<std::size_t>(rows))
      state.sampled.assign(static_cast<std::size_t>(rows), 0);
    for (std::vector<int>& counts : state.ghostrows) {
      if (counts.size() != static_cast<std::size_t>(rows) + 1)
        counts.assign(static_cast<std::size_t>(rows) + 1, 0);
    }
  }
  // Scratch storage is empty between strokes. Where an allocation failed part way through one, what it
  // had put there is emptied here, so that the next stroke draws as if this one had never begun.
  ~converter() {
    if (std::uncaught_exceptions() <= unwinding_) return;
    clearmarks();
    std::fill(state.cells.begin(), state.cells.end(), 0);
    std::fill(state.coverage.begin(), state.coverage.end(), 0);
  }
  converter(const converter&) = delete;
  converter& operator=(const converter&) = delete;

  // Adds the rectangle of a stroke piece from a to b whose half-width across is off.
  void addpiece(fpoint a, fpoint b, fpoint off);

  // Paints the pen's colour (setsource) into the bitmap's rows (data, top row first) with the pieces'
  // coverage.
  void paint(unsigned char* data, int stride);

  // Converts and paints the pieces whose ends are given (two a piece, each piece's half-width across off)
  // as addpiece and paint would, without an edge list, when they are few and small and none reaches outside
  // the limit box; false, having painted nothing, otherwise.
  bool paintdirect(const std::vector<fpoint>& ends, fpoint off, unsigned char* data, int stride);

 private:
  static int togrid(fixed v) { return static_cast<int>((std::int64_t{gridy} * v + 128) >> fracbits); }

  // The cell of column x; every column left of the painted ones shares one, as does every column right of
  // them.
  cell& at(int x) {
    const unsigned last = static_cast<unsigned>(xmax_ - xmin_ + 1);
    unsigned i = static_cast<unsigned>(x - xmin_ + 1);
    if (i > last) i = x < xmin_ ? 0u : last;
    return cells_[i];
  }
  // Notes that the current row has cells touched from column lo to column hi.
  void touch(int lo, int hi) {
    lo_ = std::min(lo_, lo);
    hi_ = std::max(hi_, hi);
  }
  // Clips the edge from a to b to the limit box: gives line(kind, p, q, top, bottom, dir) the part from
  // top to bottom of each line from p down to q that it becomes, where kind is ownpart for a part of the
  // edge itself and leftside or rightside for a part folded onto that side of the box, and dir is +1 for
  // an edge that ran downwards; horizontal edges and those outside the box's rows give nothing.
  static constexpr int ownpart = 0, leftside = 1, rightside = 2;
  template <typename out>
  void clip(fpoint a, fpoint b, out&& line) const;
  // Adds the edge from a to b to the current piece, clipped to the limit box.
  void add(fpoint a, fpoint b);
  // Adds the piece with the corners c, in order round it, as a ghost (see ghostedge) when the limit box
  // folds all of it that lies within its rows onto one of its sides; false, having added nothing, otherwise.
  bool addghost(const fpoint c[4]);
  // Notes that a piece with edges was added, whose first pixel row is top; returns its place among them.
  int placepiece(int top) {
    if (npieces_ == 0) fronttop_ = top;
    backtop_ = top;
    return npieces_++;
  }
  // The place of the piece in the order in which paint takes the stroke's pieces, ghosts included: by first
  // row, then as added, or in reverse where the stroke's pieces come upwards.
  std::int64_t piecekey(int top, int order) const {
    return (std::int64_t{top} << 32) + (fronttop_ > backtop_ ? npieces_ - 1 - order : order);
  }
  void countghosts();
  void ghostkeys();
  bool ghostsin(int r) const {
    return ghostrows_ && (state.ghostrows[0][static_cast<std::size_t>(r)] != 0 ||
                          state.ghostrows[1][static_cast<std::size_t>(r)] != 0);
  }
  // Adds the part from top to bottom of the edge on the line from a down to b.
  void addline(fpoint a, fpoint b, fixed top, fixed bottom, int dir);
  void marksampled(int subrow);
  // Empties the rows marked in state.sampled and the ghost edges' counts in state.ghostrows.
  void clearmarks();
  // Moves the piece's edges that begin at sub-row sub into its active list, after the active edges at equal
  // x.
  void join(piece& p, int sub) {
    if (p.next < p.end && state.edges[static_cast<std::size_t>(p.next)].ytop == sub) joinnext(p, sub);
  }
  void joinnext(piece& p, int sub);
  void subspan(int x1, int x2);
  void subrow(piece& p);
  int pairrun(piece& p, int sub, int most);
  bool canfullrow(const piece& p) const;
  bool piecesinorder(std::size_t first, std::size_t next, int r);
  void fullrow(piece& p);
  void renderedge(edge& e, int sign);
  void rowarea(quorem x1, quorem x2, quorem dxdy, std::int64_t dy, int sign);
  void blit(unsigned char* row);
  void directsampled(const directpiece& p, int r);
  void directfull(directpiece& p, int r);
  void blitcoverage(unsigned char* row, int first, int last);

  int columns_;                     // bitmap columns
  int rows_;                        // bitmap rows
  limitbox limit_;                  // the box the polygon is clipped to
  fixed left_ = INT32_MAX;          // the polygon's extent: leftmost x of an edge's end
  fixed right_ = INT32_MIN;         // rightmost
  fixed extenttop_ = INT32_MAX;     // topmost y
  fixed extentbottom_ = INT32_MIN;  // bottommost
  int xmin_ = 0;            // first column painted: the polygon's extent rounded out, within the bitmap
  int xmax_ = 0;            // one past the last
  cell* cells_ = nullptr;   // state.cells: the cell of column x at index x - xmin_ + 1
  int lo_ = 1 << 30;        // leftmost column touched in the current row
  int hi_ = -(1 << 30);     // rightmost
  int markedlo_ = 1 << 30;  // first row marked in state.sampled
  int markedhi_ = -1;       // last
  int unwinding_ = std::uncaught_exceptions();  // exceptions in flight when it was made
  int npieces_ = 0;                             // pieces with edges added, ghosts included
  int fronttop_ = 0;                            // the first one's first pixel row
  int backtop_ = 0;                             // the last one's
  int ghostlo_ = 1 << 30;                       // first row of state.ghostrows in use
  int ghosthi_ = -1;                            // last
  bool ghostrows_ = false;  // whether state.ghostrows holds the counts of this stroke's ghost edges
  bool ghostkeys_ = false;  // whether state.ghostkeys holds this stroke's
};

// x of the line through p1 and p2 at height y, and y at x, truncated as the library computes them.
fixed xfory(fpoint p1, fpoint p2, fixed y) {
  if (y == p1.y) return p1.x;
  if (y == p2.y) return p2.x;
  const fixed dy = p2.y - p1.y;
  if (dy == 0) return p1.x;
  return p1.x + static_cast<fixed>(std::int64_t{y - p1.y} * (p2.x - p1.x) / dy);
}
fixed yforx(fpoint p1, fpoint p2, fixed x) {
  if (x == p1.x) return p1.y;
  if (x == p2.x) return p2.y;
  const fixed dx = p2.x - p1.x;
  if (dx == 0) return p1.y;
  return p1.y + static_cast<fixed>(std::int64_t{x - p1.x} * (p2.y - p1.y) / dx);
}

template <typename out>
void converter::clip(fpoint a, fpoint b, out&& line) const {
  if (a.y == b.y) return;
  int dir = 1;
  if (a.y > b.y) {
    std::swap(a, b);
    dir = -1;
  }
  if (b.y <= limit_.y0 || a.y >= limit_.y1) return;
  // Within the limit box's rows, the part of the edge left or right of the box becomes the box's side, which
  // keeps the winding inside the box as it was.
  const fpoint topleft{limit_.x0, limit_.y0};
  const fpoint bottomleft{limit_.x0, limit_.y1};
  const fpoint topright{limit_.x1, limit_.y0};
  const fpoint bottomright{limit_.x1, limit_.y1};
  fixed top = std::max(a.y, limit_.y0);
  fixed bottom = std::min(b.y, limit_.y1);
  const fixed pleft = std::min(a.x, b.x);
  const fixed pright = std::max(a.x, b.x);
  if (limit_.x0 <= pleft && pright <= limit_.x1) {
    line(ownpart, a, b, top, bottom, dir);
  } else if (pright <= limit_.x0) {
    line(leftside, topleft, bottomleft, top, bottom, dir);
  } else if (limit_.x1 <= pleft) {
    line(rightside, topright, bottomright, top, bottom, dir);
  } else if (a.x <= b.x) {
    // Down and to the right: first left of the box, then inside, then right of it.
    fixed lefty = top;
    if (pleft < limit_.x0) {
      lefty = yforx(a, b, limit_.x0);
      if (xfory(a, b, lefty) < limit_.x0) ++lefty;
    }
    lefty = std::min(lefty, bottom);
    if (top < lefty) {
      line(leftside, topleft, bottomleft, top, lefty, dir);
      top = lefty;
    }
    fixed righty = bottom;
    if (pright > limit_.x1) {
      righty = yforx(a, b, limit_.x1);
      if (xfory(a, b, righty) > limit_.x1) --righty;
    }
    righty = std::max(righty, top);
    if (bottom > righty) {
      line(rightside, topright, bottomright, righty, bottom, dir);
      bottom = righty;
    }
    if (top != bottom) line(ownpart, a, b, top, bottom, dir);
  } else {
    // Down and to the left: first right of the box, then inside, then left of it.
    fixed righty = top;
    if (pright > limit_.x1) {
      righty = yforx(a, b, limit_.x1);
      if (xfory(a, b, righty) > limit_.x1) ++righty;
    }
    righty = std::min(righty, bottom);
    if (top < righty) {
      line(rightside, topright, bottomright, top, righty, dir);
      top = righty;
    }
    fixed lefty = bottom;
    if (pleft < limit_.x0) {
      lefty = yforx(a, b, limit_.x0);
      if (xfory(a, b, lefty) < limit_.x0) --lefty;
    }
    lefty = std::max(lefty, top);
    if (bottom > lefty) {
      line(leftside, topleft, bottomleft, lefty, bottom, dir);
      bottom = lefty;
    }
    if (top != bottom) line(ownpart, a, b, top, bottom, dir);
  }
}

[[gnu::noinline]] void converter::add(fpoint a, fpoint b) {
  clip(a, b,
       [&](int, fpoint p, fpoint q, fixed top, fixed bottom, int dir) { addline(p, q, top, bottom, dir); });
}

void converter::addline(fpoint a, fpoint b, fixed top, fixed bottom, int dir) {
  // The polygon's extent: x where the edge meets its top and bottom.
  const fixed xtop = top == a.y ? a.x : xfory(a, b, top);
  const fixed xbottom = bottom == b.y ? b.x : xfory(a, b, bottom);
  left_ = std::min({left_, xtop, xbottom});
  right_ = std::max({right_, xtop, xbottom});
  extenttop_ = std::min(extenttop_, top);
  extentbottom_ = std::max(extentbottom_, bottom);

  const int ytop = std::max(togrid(top), 0);
  const int ybot = std::min(togrid(bottom), rows_ * gridy);
  if (ybot <= ytop) return;
  edge e;
  e.ytop = ytop;
  e.heightleft = ybot - ytop;
  e.dir = dir;
  if (a.x == b.x) {
    e.cell = a.x;
    e.x = {a.x, 0};
    e.dxdy = e.dxdyfull = {0, 0};
    e.dy = 0;
  } else {
    const std::int64_t ex = std::int64_t{b.x - a.x} * gridx;
    const std::int64_t ey = std::int64_t{b.y - a.y} * gridy * (2 << fracbits);
    e.dxdy = {static_cast<std::int32_t>(ex * (2 << fracbits) / ey), ex * (2 << fracbits) % ey};
    // x at the centre of the first sub-row.
    std::int64_t t = std::int64_t{2 * ytop + 1} << fracbits;
    t -= std::int64_t{a.y} * gridy * 2;
    t *= ex;
    e.x = {static_cast<std::int32_t>(t / ey + a.x), t % ey};
    normalise(e.x, ey);
    if (e.heightleft >= gridy) {
      const std::int64_t f = ex * (2 * gridy << fracbits);
      e.dxdyfull = {static_cast<std::int32_t>(f / ey), f % ey};
    } else {
      e.dxdyfull = {0, 0};
    }
    e.cell = e.x.quo + static_cast<int>(e.x.rem >= ey / 2);
    e.dy = ey;
  }
  state.edges.push_back(e);
}

[[gnu::noinline]] void converter::addpiece(fpoint a, fpoint b, fpoint off) {
  const fpoint acw{a.x - off.x, a.y - off.y};
  const fpoint accw{a.x + off.x, a.y + off.y};
  const fpoint bcw{b.x - off.x, b.y - off.y};
  const fpoint bccw{b.x + off.x, b.y + off.y};
  const fpoint outline[4] = {acw, bcw, bccw, accw};
  if (addghost(outline)) return;
  const int first = static_cast<int>(state.edges.size());
  add(acw, bcw);
  add(bcw, bccw);
  add(bccw, accw);
  add(accw, acw);
  const int end = static_cast<int>(state.edges.size());
  if (first == end) return;
  // The piece's edges in order of their first sub-row, in the order added where equal.
  for (int k = first + 1; k < end; ++k) {
    const edge e = state.edges[static_cast<std::size_t>(k)];
    int j = k;
    for (; j > first && state.edges[static_cast<std::size_t>(j - 1)].ytop > e.ytop; --j) {
      state.edges[static_cast<std::size_t>(j)] = state.edges[static_cast<std::size_t>(j - 1)];
    }
    state.edges[static_cast<std::size_t>(j)] = e;
  }
  piece pc;
  pc.end = end;
  pc.next = first;
  pc.top = state.edges[static_cast<std::size_t>(first)].ytop / gridy;
  pc.order = placepiece(pc.top);
  for (int k = first; k < end; ++k) {
    const edge& e = state.edges[static_cast<std::size_t>(k)];
    marksampled(e.ytop);
    marksampled(e.ytop + e.heightleft);
  }
  state.pieces.push_back(pc);
}

bool converter::addghost(const fpoint c[4]) {
  // The lines that the piece's edges become. A part of an edge inside the box makes a real piece, and so do
  // parts folded onto both sides, which cover the box between them; such a piece is converted as before.
  struct line {
    fixed top, bottom;
    int side;
  };
  line lines[12];  // at most three parts an edge
  int n = 0;
  int kinds = 0;
  for (int k = 0; k < 4; ++k) {
    clip(c[k], c[(k + 1) % 4], [&](int kind, fpoint, fpoint, fixed top, fixed bottom, int) {
      kinds |= 1 << kind;
      if (kind != ownpart) lines[n++] = {top, bottom, kind == leftside ? 0 : 1};
    });
  }
  if ((kinds & 1 << ownpart) != 0 || kinds == (1 << leftside | 1 << rightside)) return false;
  // Each line with the extent and the sub-rows that addline gives it.
  const std::size_t firstghost = state.ghosts.size();
  int ytopmost = INT32_MAX;
  for (int k = 0; k < n; ++k) {
    const line& l = lines[k];
    const fixed x = l.side == 0 ? limit_.x0 : limit_.x1;
    left_ = std::min(left_, x);
    right_ = std::max(right_, x);
    extenttop_ = std::min(extenttop_, l.top);
    extentbottom_ = std::max(extentbottom_, l.bottom);
    const int ytop = std::max(togrid(l.top), 0);
    const int ybot = std::min(togrid(l.bottom), rows_ * gridy);
    if (ybot <= ytop) continue;
    marksampled(ytop);
    marksampled(ybot);
    ytopmost = std::min(ytopmost, ytop);
    state.ghosts.push_back({l.side, (ytop + gridy - 1) / gridy, ybot / gridy, 0, 0});
  }
  if (state.ghosts.size() == firstghost) return true;
  const int top = ytopmost / gridy;
  const int order = placepiece(top);
  for (std::size_t k = firstghost; k < state.ghosts.size(); ++k) {
    state.ghosts[k].top = top;
    state.ghosts[k].order = order;
  }
  return true;
}

// Counts, for every row, the ghost edges that span it on each side.
void converter::countghosts() {
  for (const ghostedge& g : state.ghosts) {
    if (g.first >= g.end) continue;
    ++state.ghostrows[g.side][static_cast<std::size_t>(g.first)];
    --state.ghostrows[g.side][static_cast<std::size_t>(g.end)];
    ghostlo_ = std::min(ghostlo_, g.first);
    ghosthi_ = std::max(ghosthi_, g.end);
  }
  for (std::vector<int>& counts : state.ghostrows) {
    for (int r = ghostlo_ + 1; r <= ghosthi_; ++r)
      counts[static_cast<std::size_t>(r)] += counts[static_cast<std::size_t>(r - 1)];
  }
  ghostrows_ = ghosthi_ >= 0;
}

// Works out, for every row and side, the least and the greatest key of a ghost edge spanning it: the
// edges in order of key, each row taking the first one that spans it.
void converter::ghostkeys() {
  ghostkeys_ = true;
  const std::size_t nrows = static_cast<std::size_t>(rows_);
  std::vector<int>& nextfree = state.ghostfill;
  std::vector<std::size_t>& byorder = state.ghostorder;
  for (int side = 0; side < 2; ++side) {
    byorder.clear();
    for (std::size_t k = 0; k < state.ghosts.size(); ++k) {
      const ghostedge& g = state.ghosts[k];
      if (g.side == side && g.first < g.end) byorder.push_back(k);
    }
    auto key = [&](std::size_t k) { return piecekey(state.ghosts[k].top, state.ghosts[k].order); };
    std::sort(byorder.begin(), byorder.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    for (int extreme = 0; extreme < 2; ++extreme) {
      std::vector<std::int64_t>& keys = state.ghostkeys[side][extreme];
      keys.assign(nrows, 0);
      nextfree.resize(nrows + 1);
      for (std::size_t r = 0; r <= nrows; ++r) nextfree[r] = static_cast<int>(r);
      // The next row from r on that has no key yet, halving the paths it follows.
      auto find = [&](int r) {
        while (nextfree[static_cast<std::size_t>(r)] != r) {
          int& up = nextfree[static_cast<std::size_t>(r)];
          up = nextfree[static_cast<std::size_t>(up)];
          r = up;
        }
        return r;
      };
      for (std::size_t i = 0; i < byorder.size(); ++i) {
        const ghostedge& g = state.ghosts[byorder[extreme == 0 ? i : byorder.size() - 1 - i]];
        for (int r = find(g.first); r < g.end; r = find(r)) {
          keys[static_cast<std::size_t>(r)] = piecekey(g.top, g.order);
          nextfree[static_cast<std::size_t>(r)] = r + 1;
        }
      }
    }
  }
}

// An edge that begins or ends inside a pixel row makes the library sample that row.
void converter::marksampled(int subrow) {
  const int r = subrow / gridy;
  if (subrow % gridy == 0 || r >= rows_) return;
  state.sampled[static_cast<std::size_t>(r)] = 1;
  markedlo_ = std::min(markedlo_, r);
  markedhi_ = std::max(markedhi_, r);
}

[[gnu::noinline]] void converter::joinnext(piece& p, int sub) {
  while (p.next < p.end && state.edges[static_cast<std::size_t>(p.next)].ytop == sub) {
    edge* e = &state.edges[static_cast<std::size_t>(p.next++)];
    if (p.nactive == maxactive) continue;
    int k = p.nactive++;
    while (k > 0 && p.active[k - 1]->cell > e->cell) {
      p.active[k] = p.active[k - 1];
      --k;
    }
    p.active[k] = e;
  }
}

// Adds a sub-row's span [x1, x2) in grid units.
inline void converter::subspan(int x1, int x2) {
  if (x1 == x2) return;
  const int ix1 = x1 >> fracbits, fx1 = x1 & (gridx - 1);
  const int ix2 = x2 >> fracbits, fx2 = x2 & (gridx - 1);
  touch(std::min(ix1, ix2), std::max(ix1, ix2));
  if (ix1 != ix2) {
    at(ix1) += share(2 * fx1, 1);
    at(ix2) += share(-2 * fx2, -1);
  } else {
    at(ix1) += share(2 * (fx1 - fx2), 0);
  }
}

// One sub-row of a piece: the spans between its edges with non-zero winding, then every edge stepped to the
// next sub-row and the list kept in order of x.
[[gnu::noinline]] void converter::subrow(piece& p) {
  const int n = p.nactive;
  edge* const* act = p.active;
  edge* old[maxactive];
  std::copy(act, act + n, old);
  int kept = 0;
  int xstart = INT32_MIN;
  int prevx = INT32_MIN;
  int winding = 0;
  for (int i = 0; i < n; ++i) {
    edge* e = old[i];
    const int xend = e->cell;
    const int nextcell = i + 1 < n ? old[i + 1]->cell : INT32_MAX;
    if (--e->heightleft != 0) {
      advance(*e, e->dxdy);
      int k = kept++;
      if (e->cell < prevx) {
        while (k > 0 && e->cell < p.active[k - 1]->cell) {
          p.active[k] = p.active[k - 1];
          --k;
        }
      } else {
        prevx = e->cell;
      }
      p.active[k] = e;
    }
    winding += e->dir;
    if (winding == 0) {
      if (nextcell != xend) {
        subspan(xstart, xend);
        xstart = INT32_MIN;
      }
    } else if (xstart == INT32_MIN) {
      xstart = xend;
    }
  }
  p.nactive = kept;
}

// The common case of subrow: a piece with two edges, one on each side, for as many sub-rows from sub on
// (at most most) as pass before an edge ends or another begins. Returns the sub-rows done.
// One sub-row's step of an edge's x (quotient q, remainder r in 0..dy-1) by dq, dr (dr in -dy+1..dy-1),
// without branches, since the carries come at no predictable pace; rounded gets the x rounded to the grid.
inline void step(std::int32_t& q, std::int64_t& r, std::int32_t dq, std::int64_t dr, std::int64_t dy,
                 std::int64_t half, int& rounded) {
  q += dq;
  r += dr;
  const std::int64_t under = r >> 63;  // all ones when r < 0
  q += static_cast<std::int32_t>(under);
  r += dy & under;
  const std::int64_t over = (dy - 1 - r) >> 63;  // all ones when r >= dy
  q -= static_cast<std::int32_t>(over);
  r -= dy & over;
  rounded = q + static_cast<int>(r >= half);
}

[[gnu::noinline]] int converter::pairrun(piece& p, int sub, int most) {
  edge& a = *p.active[0];
  edge& b = *p.active[1];
  int run = std::min({most, a.heightleft, b.heightleft});
  if (p.next < p.end) run = std::min(run, state.edges[static_cast<std::size_t>(p.next)].ytop - sub);
  // The stepping of advance, on local copies.
  std::int32_t aq = a.x.quo, bq = b.x.quo;
  std::int64_t ar = a.x.rem, br = b.x.rem;
  int acell = a.cell, bcell = b.cell;
  const std::int32_t adq = a.dxdy.quo, bdq = b.dxdy.quo;
  const std::int64_t adr = a.dxdy.rem, bdr = b.dxdy.rem;
  // Both edges step at every sub-row, without a test in the loop: a vertical edge (divisor 0) steps by
  // nothing with a divisor of 1 and a half of 1, which keep its x as it is; an edge that ends at the run's
  // last sub-row steps once too often, harmlessly, since it leaves the list and its x is not used again.
  const std::int64_t ady = a.dy != 0 ? a.dy : 1, bdy = b.dy != 0 ? b.dy : 1;
  const std::int64_t ahalf = a.dy != 0 ? ady / 2 : 1, bhalf = b.dy != 0 ? bdy / 2 : 1;
  const int afirst = acell, bfirst = bcell;
  std::int64_t sign = 1;  // +1 while a comes first in the list, -1 while b does
  // Each edge's share of the sub-rows' spans, summed while it stays in one column.
  int acol = acell >> fracbits, bcol = bcell >> fracbits;
  cell ashare = 0, bshare = 0;
  for (int k = 0; k < run; ++k) {
    // The span from the first edge to the second, as each edge's share: the first adds its cell's part, the
    // second takes its own away; where the two meet the shares cancel, as an empty span adds nothing.
    if ((acell >> fracbits) != acol) {
      at(acol) += ashare;
      ashare = 0;
      acol = acell >> fracbits;
    }
    ashare += sign * share(2 * (acell & (gridx - 1)), 1);
    if ((bcell >> fracbits) != bcol) {
      at(bcol) += bshare;
      bshare = 0;
      bcol = bcell >> fracbits;
    }
    bshare -= sign * share(2 * (bcell & (gridx - 1)), 1);
    step(aq, ar, adq, adr, ady, ahalf, acell);
    step(bq, br, bdq, bdr, bdy, bhalf, bcell);
    // The list is re-sorted after each step; an edge moves ahead only when strictly left of the other.
    if (sign > 0 ? bcell < acell : acell < bcell) sign = -sign;
  }
  at(acol) += ashare;
  at(bcol) += bshare;
  // Each edge's cells run from its first to its last value.
  touch(std::min({afirst, acell, bfirst, bcell}) >> fracbits,
        std::max({afirst, acell, bfirst, bcell}) >> fracbits);
  a.x = {aq, ar};
  b.x = {bq, br};
  a.cell = acell;
  b.cell = bcell;
  a.heightleft -= run;
  b.heightleft -= run;
  edge* first = sign < 0 ? &b : &a;
  edge* second = sign < 0 ? &a : &b;
  p.nactive = 0;
  if (first->heightleft != 0) p.active[p.nactive++] = first;
  if (second->heightleft != 0) p.active[p.nactive++] = second;
  return run;
}

// The edge's x a whole pixel row on, rounded to the grid.
int nextrowcell(const edge& e) {
  if (e.dy == 0) return e.cell;
  quorem x{e.x.quo + e.dxdyfull.quo, e.x.rem + e.dxdyfull.rem};
  normalise(x, e.dy);
  return x.quo + static_cast<int>(x.rem >= e.dy / 2);
}

// Whether the piece's edges keep their order over a whole pixel row.
[[gnu::noinline]] bool converter::canfullrow(const piece& p) const {
  int prevx = INT32_MIN;
  for (int i = 0; i < p.nactive; ++i) {
    const int rounded = nextrowcell(*p.active[i]);
    if (rounded < prevx) return false;
    prevx = rounded;
  }
  return true;
}

// Whether a row's edges, put in order of x (of their places where equal), keep that order a whole pixel row
// further down; sorts them.
bool staysinorder(std::vector<rowedge>& order) {
  auto before = [](const rowedge& a, const rowedge& b) {
    return a.now != b.now ? a.now < b.now : a.seq < b.seq;
  };
  // A wide stroke's row meets a hundred pieces or more, which come along the segment and so usually in order
  // of x already, or in reverse with no two at equal x; either needs no sorting.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    const bool reversed =
        std::adjacent_find(order.begin(), order.end(),
                           [](const rowedge& a, const rowedge& b) { return a.now <= b.now; }) == order.end();
    if (reversed) {
      std::reverse(order.begin(), order.end());
    } else {
      std::sort(order.begin(), order.end(), before);
    }
  }
  int prevx = INT32_MIN;
  for (const rowedge& e : order) {
    if (e.then < prevx) return false;
    prevx = e.then;
  }
  return true;
}

// Whether the edges of the pieces from first to next, taken in one list in order of x as the library keeps
// all of a stroke's edges, keep that order over a whole pixel row. The pieces never overlap, but an edge
// that ends at the foot of the row, carried on to the next row, can pass an edge of another piece; where the
// limit box folds the pieces' parts outside onto its side, that is common. The library then samples the
// row. Edges at equal x stay in the order of their pieces.
//
// The edges of ghost pieces in row r count too. They stand still on the box's sides, behind every edge
// left of them in that order and before every edge right of them, and where an edge lies on the side
// itself, in the order of their pieces.
[[gnu::noinline]] bool converter::piecesinorder(std::size_t first, std::size_t next, int r) {
  std::vector<rowedge>& order = state.order;
  order.clear();
  for (std::size_t k = first; k < next; ++k) {
    const piece& p = state.pieces[k];
    const std::int64_t key = piecekey(p.top, p.order);
    for (int i = 0; i < p.nactive; ++i) {
      const edge& e = *p.active[i];
      order.push_back({e.cell, static_cast<int>(order.size()), nextrowcell(e), key});
    }
  }
  if (!staysinorder(order)) return false;
  if (!ghostsin(r)) return true;
  const std::size_t row = static_cast<std::size_t>(r);
  for (int side = 0; side < 2; ++side) {
    if (state.ghostrows[side][row] == 0) continue;
    const fixed x = side == 0 ? limit_.x0 : limit_.x1;
    for (const rowedge& e : order) {
      if (e.now != x) {
        if (e.now < x ? e.then > x : e.then < x) return false;
        continue;
      }
      if (e.then == x) continue;
      if (!ghostkeys_) ghostkeys();
      // An edge on the side that moves right must come after every ghost edge there, one that moves left
      // before every one.
      if (e.then > x ? state.ghostkeys[side][1][row] > e.key : state.ghostkeys[side][0][row] < e.key)
        return false;
    }
  }
  return true;
}

// The exact area coverage of one edge across a whole pixel row; advances it to the next row.
void converter::renderedge(edge& e, int sign) {
  quorem x1 = e.x;
  quorem x2 = x1;
  if (e.dy != 0) {
    x2.quo += e.dxdyfull.quo;
    x2.rem += e.dxdyfull.rem;
    normalise(x2, e.dy);
    e.x.quo = x2.quo;
    e.x.rem = x2.rem;
    e.cell = x2.quo + static_cast<int>(x2.rem >= e.dy / 2);
  }
  rowarea(x1, x2, e.dxdy, e.dy, sign);
}

// The exact area coverage, signed by sign, of an edge (x advance dxdy per sub-row, divisor dy, 0 for a
// vertical edge) across a whole pixel row, from its x at the centres of the row's first sub-row (x1) and of
// the next row's (x2). The positions come as values, not in the edge: reading an edge's two fields back at
// once right after writing them apart stalls the processor.
void converter::rowarea(quorem x1, quorem x2, quorem dxdy, std::int64_t dy, int sign) {
  // From the first and last sub-rows' centres back to the row's top and bottom.
  if (dy != 0) {
    for (quorem* q : {&x1, &x2}) {
      q->quo -= dxdy.quo / 2;
      q->rem -= dxdy.rem / 2;
      normalise(*q, dy);
    }
  }
  int ix1 = x1.quo >> fracbits, fx1 = x1.quo & (gridx - 1);
  int ix2 = x2.quo >> fracbits, fx2 = x2.quo & (gridx - 1);
  touch(std::min(ix1, ix2), std::max(ix1, ix2));
  if (ix1 == ix2) {
    at(ix1) += share(sign * (fx1 + fx2) * gridy, sign * gridy);
    return;
  }
  if (ix2 < ix1) {
    std::swap(ix1, ix2);
    std::swap(fx1, fx2);
    std::swap(x1, x2);
  }
  // The heights, in sub-rows and exact, at which the edge crosses each column boundary.
  const std::int64_t dx = (x2.quo - x1.quo) * dy + (x2.rem - x1.rem);
  std::int64_t t = (ix1 + 1) * std::int64_t{gridx} * dy;
  t -= x1.quo * dy + x1.rem;
  t *= gridy;
  quorem y{static_cast<std::int32_t>(t / dx), t % dx};
  at(ix1) += share(sign * y.quo * (gridx + fx1), sign * y.quo);
  int ylast = y.quo;
  if (ix1 + 1 < ix2) {
    const std::int64_t full = std::int64_t{gridy} * gridx * dy;
    const quorem step{static_cast<std::int32_t>(full / dx), full % dx};
    for (int ix = ix1 + 1; ix != ix2; ++ix) {
      y.quo += step.quo;
      y.rem += step.rem;
      if (y.rem >= dx) {
        ++y.quo;
        y.rem -= dx;
      }
      at(ix) += share(sign * (y.quo - ylast) * gridx, sign * (y.quo - ylast));
      ylast = y.quo;
    }
  }
  at(ix2) += share(sign * (gridy - ylast) * fx2, sign * (gridy - ylast));
}

// A whole pixel row of a piece at once: each span from a left edge to the edge that brings the winding back
// to zero.
[[gnu::noinline]] void converter::fullrow(piece& p) {
  const int n = p.nactive;
  int i = 0;
  while (i < n) {
    edge& left = *p.active[i];
    left.heightleft -= gridy;
    int winding = left.dir;
    int j = i + 1;
    for (;;) {
      edge& right = *p.active[j];
      right.heightleft -= gridy;
      winding += right.dir;
      const int nextcell = j + 1 < n ? p.active[j + 1]->cell : INT32_MAX;
      if (winding == 0 && nextcell != right.cell) break;
      advance(right, right.dxdyfull);
      ++j;
    }
    renderedge(left, +1);
    renderedge(*p.active[j], -1);
    i = j + 1;
  }
  int kept = 0;
  for (int k = 0; k < n; ++k) {
    if (p.active[k]->heightleft != 0) p.active[kept++] = p.active[k];
  }
  p.nactive = kept;
}

[[gnu::noinline]] void converter::paint(unsigned char* data, int stride) {
  std::vector<piece>& pieces = state.pieces;
  if (!state.ghosts.empty()) countghosts();
  // Only the columns of the polygon's extent, rounded out to whole pixels, are painted: coverage that the
  // sampling puts just outside a corner stays unpainted, as the library's composite of the extent leaves it.
  xmin_ = std::max(left_ >> fracbits, 0);
  xmax_ = std::min((right_ + gridx - 1) >> fracbits, columns_);
  const int top = std::max(extenttop_ >> fracbits, 0);
  const int bottom = std::min((extentbottom_ + gridx - 1) >> fracbits, rows_);
  cells_ = state.cells.data();
  if (!pieces.empty() && xmin_ < xmax_ && top < bottom) {
    // By first row: the pieces come along the segment, so they are in order already, or in reverse.
    if (fronttop_ > backtop_) std::reverse(pieces.begin(), pieces.end());
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      for (std::size_t j = k; j > 0 && pieces[j - 1].top > pieces[j].top; --j)
        std::swap(pieces[j - 1], pieces[j]);
    }
    std::size_t first = 0;  // pieces before it are done
    std::size_t next = 0;   // pieces from it on have not begun
    for (int r = top; r < bottom; ++r) {
      const int gy = r * gridy;
      while (next < pieces.size() && pieces[next].top <= r) ++next;
      while (first < next && pieces[first].nactive == 0 && pieces[first].next == pieces[first].end) ++first;
      if (first == next && next == pieces.size()) break;
      bool any = false;
      bool full = state.sampled[static_cast<std::size_t>(r)] == 0;
      for (std::size_t k = first; k < next; ++k) {
        piece& p = pieces[k];
        join(p, gy);
        any |= p.nactive > 0 ||
               (p.next < p.end && state.edges[static_cast<std::size_t>(p.next)].ytop < gy + gridy);
        if (full && !canfullrow(p)) full = false;
      }
      if (!any) continue;
      if (full && (next - first > 1 || ghostsin(r)) && !piecesinorder(first, next, r)) full = false;
      for (std::size_t k = first; k < next; ++k) {
        piece& p = pieces[k];
        if (full) {
          fullrow(p);
          continue;
        }
        for (int sub = 0; sub < gridy;) {
          if (sub > 0) join(p, gy + sub);
          if (p.nactive == 2) {
            sub += pairrun(p, gy + sub, gridy - sub);
          } else {
            if (p.nactive > 0) subrow(p);
            ++sub;
          }
        }
      }
      if (lo_ <= hi_) {
        // A long stroke's rows are rarely in the cache: ask for a row a few ahead, about where this one
        // is painted, while this one is, when this one is narrow enough for one line to matter.
        if (r + rowsahead < bottom && hi_ - lo_ < linepixels) {
          const int c = std::clamp(lo_, 0, columns_ - 1);
          __builtin_prefetch(data + static_cast<std::ptrdiff_t>(r + rowsahead) * stride + 4 * c, 1);
        }
        blit(data + static_cast<std::ptrdiff_t>(r) * stride);
      }
    }
  }
  clearmarks();
}

void converter::clearmarks() {
  for (int r = markedlo_; r <= markedhi_; ++r) state.sampled[static_cast<std::size_t>(r)] = 0;
  markedlo_ = 1 << 30;
  markedhi_ = -1;
  for (std::vector<int>& counts : state.ghostrows) {
    for (int r = ghostlo_; r <= ghosthi_; ++r) counts[static_cast<std::size_t>(r)] = 0;
  }
  ghostlo_ = 1 << 30;
  ghosthi_ = -1;
  ghostrows_ = false;
}

// ---------------------------------------------------------------------------------------------------------
// The direct converter
//
// Most strokes are short: a segment of a few pixels, or a dash. Their pieces are convex and inside the
// limit box, so no edge is clipped and at every sub-row a piece has exactly one edge on each side; the
// span between the two is the piece's share of the sub-row, and the pieces' spans add up. So the direct
// converter needs no edge list: for each pixel row it finds each side's x at the row's sub-rows directly,
// and where the row is one exact step, the two edges' areas, as the converter above does.

// Whether p lies in the box, edges included.
bool contains(const converter::limitbox& b, fpoint p) {
  return p.x >= b.x0 && p.x <= b.x1 && p.y >= b.y0 && p.y <= b.y1;
}

// Sets up the edge from a down to b, spanning sub-rows ytop to ybot, with the scaling of addline.
directedge directline(fpoint a, fpoint b, int ytop, int ybot) {
  directedge e;
  e.a = a;
  e.ytop = ytop;
  e.ybot = ybot;
  e.ex = std::int64_t{b.x - a.x} * gridx;
  e.ey = std::int64_t{b.y - a.y} * gridy * (2 << fracbits);
  const std::int64_t t = ((std::int64_t{2 * ytop + 1} << fracbits) - std::int64_t{a.y} * gridy * 2) * e.ex;
  e.numerator = static_cast<double>(t + e.ey / 2 + std::int64_t{directbias} * e.ey) + 0.5;
  e.slope = static_cast<double>(e.ex * (2 << fracbits));
  e.reciprocal = 1.0 / static_cast<double>(e.ey);
  e.stepsready = false;
  e.dxdy = e.dxdyfull = {0, 0};
  return e;
}

// The edge's x at the centre of sub-row s, rounded to the grid.
int directx(const directedge& e, int s) {
  return e.a.x - directbias +
         static_cast<int>((e.numerator + static_cast<double>(s - e.ytop) * e.slope) * e.reciprocal);
}

// The edge's x at the centres of sub-row s (x1) and of the sub-row a pixel row on (x2), exactly, as
// addline and the stepping leave it; its rounded x at s is returned.
int directrow(directedge& e, int s, quorem& x1, quorem& x2) {
  if (e.ex == 0) {
    x1 = x2 = {e.a.x, 0};
    return e.a.x;
  }
  if (!e.stepsready) {
    const std::int64_t d = e.ex * (2 << fracbits);
    const std::int64_t f = e.ex * (2 * gridy << fracbits);
    e.dxdy = {static_cast<std::int32_t>(d / e.ey), d % e.ey};
    e.dxdyfull = {static_cast<std::int32_t>(f / e.ey), f % e.ey};
    e.stepsready = true;
  }
  const std::int64_t t = ((std::int64_t{2 * s + 1} << fracbits) - std::int64_t{e.a.y} * gridy * 2) * e.ex;
  x1 = {static_cast<std::int32_t>(t / e.ey + e.a.x), t % e.ey};
  normalise(x1, e.ey);
  x2 = {x1.quo + e.dxdyfull.quo, x1.rem + e.dxdyfull.rem};
  normalise(x2, e.ey);
  return x1.quo + static_cast<int>(x1.rem >= e.ey / 2);
}

// The edge of a side of the piece (const or not) that spans sub-row s.
template <typename piecetype>
auto& sideat(piecetype& p, int side, int s) {
  return p.nside[side] == 2 && s >= p.side[side][1].ytop ? p.side[side][1] : p.side[side][0];
}

// Whether the piece's two edges keep their order over row r, which both span: the library takes a row in one
// step only when, continued to the next row's first sub-row, no edge has passed the one after it.
bool directkeepsorder(const directpiece& p, int r) {
  const int s = r * gridy;
  const directedge& e0 = sideat(p, 0, s);
  const directedge& e1 = sideat(p, 1, s);
  const int next0 = directx(e0, s + gridy);
  const int next1 = directx(e1, s + gridy);
  return directx(e0, s) <= directx(e1, s) ? next0 <= next1 : next1 <= next0;
}

// Whether the edges of all the pieces that row r meets keep their order over it, taken in one list in order
// of x (pieces in turn where equal), as piecesinorder checks for the converter above.
bool directinorder(std::span<const directpiece> pieces, int r) {
  const int s = r * gridy;
  std::vector<rowedge>& order = state.order;
  order.clear();
  for (const directpiece& p : pieces) {
    if (p.ytop >= s + gridy || p.ybot <= s) continue;
    const directedge& e0 = sideat(p, 0, s);
    const directedge& e1 = sideat(p, 1, s);
    const int now0 = directx(e0, s);
    const int now1 = directx(e1, s);
    const bool zerofirst = now0 <= now1;
    const int seq = static_cast<int>(order.size());
    order.push_back({zerofirst ? now0 : now1, seq, directx(zerofirst ? e0 : e1, s + gridy), 0});
    order.push_back({zerofirst ? now1 : now0, seq + 1, directx(zerofirst ? e1 : e0, s + gridy), 0});
  }
  return staysinorder(order);
}

// One row done in one exact step: the area left of each side's edge, the left one adding, the right one
// taking away.
[[gnu::noinline]] void converter::directfull(directpiece& p, int r) {
  const int s = r * gridy;
  directedge& e0 = sideat(p, 0, s);
  directedge& e1 = sideat(p, 1, s);
  quorem a1, a2, b1, b2;
  const int at0 = directrow(e0, s, a1, a2);
  const int at1 = directrow(e1, s, b1, b2);
  const std::int64_t dy0 = e0.ex == 0 ? 0 : e0.ey;
  const std::int64_t dy1 = e1.ex == 0 ? 0 : e1.ey;
  const int sign = at0 <= at1 ? 1 : -1;
  rowarea(a1, a2, e0.dxdy, dy0, sign);
  rowarea(b1, b2, e1.dxdy, dy1, -sign);
}

// The direct converter's rows are computed eight sub-rows at a time in SSE2 vectors, which every x86-64
// processor has: positions as 16-bit lanes, in grid units relative to the stroke's first column (a direct
// stroke is at most directcolumns wide).

// The edge's x at the centres of sub-rows s0 to s0 + 7, relative to origin: as directx where the edge spans
// the sub-row, the line continued elsewhere (saturated to 16 bits).
[[gnu::always_inline]] inline __m128i directxs(const directedge& e, int s0, int origin) {
  const __m128d slope = _mm_set1_pd(e.slope);
  const __m128d twoslopes = _mm_add_pd(slope, slope);
  const __m128d fourslopes = _mm_add_pd(twoslopes, twoslopes);
  const __m128d reciprocal = _mm_set1_pd(e.reciprocal);
  // The numerators are integers plus one half, well within 52 bits, so these sums are exact.
  const __m128d n0 = _mm_add_pd(_mm_set1_pd(e.numerator + static_cast<double>(s0 - e.ytop) * e.slope),
                                _mm_mul_pd(_mm_set_pd(1.0, 0.0), slope));
  const __m128d n1 = _mm_add_pd(n0, twoslopes);
  const __m128d n2 = _mm_add_pd(n0, fourslopes);
  const __m128d n3 = _mm_add_pd(n1, fourslopes);
  const __m128i offset = _mm_set1_epi32(e.a.x - directbias - origin);
  const __m128i q01 = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(n0, reciprocal)),
                                         _mm_cvttpd_epi32(_mm_mul_pd(n1, reciprocal)));
  const __m128i q23 = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(n2, reciprocal)),
                                         _mm_cvttpd_epi32(_mm_mul_pd(n3, reciprocal)));
  return _mm_packs_epi32(_mm_add_epi32(q01, offset), _mm_add_epi32(q23, offset));
}

// The lanes of a where mask is set, those of b elsewhere.
__m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Each lane's part of the span lo to hi that lies in the column from left to left + gridx.
__m128i overlap(__m128i lo, __m128i hi, __m128i left) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(gridx);
  const __m128i a = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(hi, left), zero), one);
  const __m128i b = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(lo, left), zero), one);
  return _mm_sub_epi16(a, b);
}

// One row in 15 sub-rows: each sub-row's span between the two sides, added column by column into the
// row's coverage. The sub-rows are the lanes of two vectors, so a column is a few vector steps.
[[gnu::noinline]] void converter::directsampled(const directpiece& p, int r) {
  const int row0 = r * gridy;
  const int k0 = std::max(p.ytop, row0) - row0;
  const int k1 = std::min(p.ybot, row0 + gridy) - row0;
  const int origin = xmin_ << fracbits;
  const __m128i lanes[2] = {_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                            _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15)};
  // Sub-rows outside the piece have an empty span; a half with none inside it is not computed.
  const __m128i from = _mm_set1_epi16(static_cast<std::int16_t>(k0 - 1));
  const __m128i to = _mm_set1_epi16(static_cast<std::int16_t>(k1));
  __m128i lo[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  __m128i hi[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  __m128i least = _mm_set1_epi16(INT16_MAX);
  __m128i most = _mm_setzero_si128();
  for (int half = 0; half < 2; ++half) {
    const int lane0 = 8 * half;
    if (lane0 >= k1 || lane0 + 8 <= k0) continue;
    __m128i x[2];
    for (int side = 0; side < 2; ++side) {
      // The side's second edge, if any, takes over at sub-row split.
      const int split = p.nside[side] == 2 ? p.side[side][1].ytop - row0 : gridy;
      if (split <= lane0) {
        x[side] = directxs(p.side[side][1], row0 + lane0, origin);
      } else {
        x[side] = directxs(p.side[side][0], row0 + lane0, origin);
        if (split < lane0 + 8) {
          x[side] = select(_mm_cmpgt_epi16(lanes[half], _mm_set1_epi16(static_cast<std::int16_t>(split - 1))),
                           directxs(p.side[side][1], row0 + lane0, origin), x[side]);
        }
      }
    }
    const __m128i inside =
        _mm_and_si128(_mm_cmpgt_epi16(lanes[half], from), _mm_cmplt_epi16(lanes[half], to));
    const __m128i l = _mm_min_epi16(x[0], x[1]);
    const __m128i h = _mm_max_epi16(x[0], x[1]);
    lo[half] = _mm_and_si128(inside, l);
    hi[half] = _mm_and_si128(inside, h);
    least = _mm_min_epi16(least, select(inside, l, _mm_set1_epi16(INT16_MAX)));
    most = _mm_max_epi16(most, hi[half]);
  }
  least = _mm_min_epi16(least, _mm_shuffle_epi32(least, 0x4e));
  most = _mm_max_epi16(most, _mm_shuffle_epi32(most, 0x4e));
  least = _mm_min_epi16(least, _mm_shuffle_epi32(least, 0xb1));
  most = _mm_max_epi16(most, _mm_shuffle_epi32(most, 0xb1));
  least = _mm_min_epi16(least, _mm_shufflelo_epi16(least, 0xb1));
  most = _mm_max_epi16(most, _mm_shufflelo_epi16(most, 0xb1));
  const int first = static_cast<std::int16_t>(_mm_cvtsi128_si32(least)) / gridx + xmin_;
  const int highest = static_cast<std::int16_t>(_mm_cvtsi128_si32(most));
  const int last = std::min((highest - 1) >> fracbits, xmax_ - 1 - xmin_) + xmin_;
  if (first > last) return;
  touch(first, last);
  int* coverage = state.coverage.data() + (first - xmin_);
  const __m128i ones = _mm_set1_epi16(1);
  for (int c = first; c <= last; ++c) {
    const __m128i left = _mm_set1_epi16(static_cast<std::int16_t>((c - xmin_) << fracbits));
    __m128i sum =
        _mm_madd_epi16(_mm_add_epi16(overlap(lo[0], hi[0], left), overlap(lo[1], hi[1], left)), ones);
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
    coverage[c - first] += 2 * _mm_cvtsi128_si32(sum);
  }
}

// Lerps four pixels towards the pen's colour, each by its alpha (0..255, the low four 16-bit lanes),
// rounding as blend does; an alpha of 0 leaves a pixel as it is, 255 gives the pen's colour.
__m128i blendfour(__m128i dst, __m128i alpha, __m128i source) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i pairs = _mm_unpacklo_epi16(alpha, alpha);
  const __m128i a01 = _mm_unpacklo_epi32(pairs, pairs);  // each channel of pixels 0 and 1
  const __m128i a23 = _mm_unpackhi_epi32(pairs, pairs);  // of pixels 2 and 3
  const __m128i full = _mm_set1_epi16(255);
  auto mul = [](__m128i x, __m128i a) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, a), _mm_set1_epi16(0x7f));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
  };
  const __m128i src = _mm_unpacklo_epi8(source, zero);
  const __m128i lo =
      _mm_add_epi16(mul(src, a01), mul(_mm_unpacklo_epi8(dst, zero), _mm_sub_epi16(full, a01)));
  const __m128i hi =
      _mm_add_epi16(mul(src, a23), mul(_mm_unpackhi_epi8(dst, zero), _mm_sub_epi16(full, a23)));
  // Packing saturates each sum at 255, as add8x2 does.
  return _mm_packus_epi16(lo, hi);
}

// Paints columns first to last of one row from its coverage and empties it, four pixels at a time where the
// row has them; the coverage past last is empty, so the pixels of a group past last stay as they are.
[[gnu::noinline]] void converter::blitcoverage(unsigned char* row, int first, int last) {
  std::uint32_t* px = reinterpret_cast<std::uint32_t*>(row);
  int* coverage = state.coverage.data() + (first - xmin_);
  const __m128i source = _mm_set1_epi32(static_cast<int>(state.source));
  const __m128i zero = _mm_setzero_si128();
  const __m128i most = _mm_set1_epi16(255);
  int c = first;
  for (; c <= last && c + 3 < columns_; c += 4, coverage += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coverage));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coverage), zero);
    // alphaof in each lane, then kept within 0..255 as the scalar loop below keeps it.
    const __m128i a =
        _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(v, _mm_slli_epi32(v, 4)), _mm_set1_epi32(256)), 9);
    const __m128i alpha = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(a, a), zero), most);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(alpha, zero)) == 0xffff) continue;
    __m128i* q = reinterpret_cast<__m128i*>(px + c);
    // Four pixels covered in full take the pen's colour, as blending them would give: the inside of a
    // wide stroke is nearly all such pixels.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(alpha, most)) == 0xffff) {
      _mm_storeu_si128(q, source);
      continue;
    }
    _mm_storeu_si128(q, blendfour(_mm_loadu_si128(q), alpha, source));
  }
  for (; c <= last; ++c, ++coverage) {
    const int a = alphaof(*coverage);
    *coverage = 0;
    if (a <= 0) continue;
    std::uint32_t& q = px[c];
    q = a >= 255 ? state.source : blend(static_cast<unsigned>(a), q);
  }
  lo_ = 1 << 30;
  hi_ = -(1 << 30);
}

// Paints one row from its cells, by way of its coverage, and empties them. The columns left of the painted
// ones share the cell before the first, those right of them the cell after the last, so the cells from first
// to last are consecutive.
[[gnu::noinline]] void converter::blit(unsigned char* row) {
  const int first = std::max(lo_, xmin_ - 1);
  const int last = std::min(hi_, xmax_);
  if (first > last) {
    cells_[0] = 0;
    cells_[xmax_ - xmin_ + 1] = 0;
    lo_ = 1 << 30;
    hi_ = -(1 << 30);
    return;
  }
  cell* c = cells_ + (first - xmin_ + 1);
  int* coverage = state.coverage.data();
  int cover = 0;
  int x = first;
  if (x < xmin_) {
    cover = heightof(*c) * gridx * 2;
    *c++ = 0;
    ++x;
  }
  const int from = x;
  const int end = std::min(last, xmax_ - 1);
  while (x <= end) {
    if (*c == 0) {
      // Across a run of empty cells, as inside a wide stroke, the coverage stays as it is.
      int run = 1;
      while (x + run <= end && c[run] == 0) ++run;
      std::fill_n(coverage + (x - xmin_), run, cover);
      x += run;
      c += run;
      continue;
    }
    cover += heightof(*c) * gridx * 2;
    coverage[x - xmin_] = cover - areaof(*c);
    *c = 0;
    ++x;
    ++c;
  }
  if (x <= last) *c = 0;
  blitcoverage(row, from, end);
}

[[gnu::noinline]] bool converter::paintdirect(const std::vector<fpoint>& ends, fpoint off,
                                              unsigned char* data, int stride) {
  const std::size_t n = ends.size() / 2;
  if (n > static_cast<std::size_t>(directpieces)) return false;
  auto corners = [&](std::size_t i, fpoint c[4]) {
    const fpoint a = ends[2 * i];
    const fpoint b = ends[2 * i + 1];
    c[0] = {a.x - off.x, a.y - off.y};
    c[1] = {b.x - off.x, b.y - off.y};
    c[2] = {b.x + off.x, b.y + off.y};
    c[3] = {a.x + off.x, a.y + off.y};
  };
  // The extent, from the ends of every edge that is not horizontal, as addline finds it.
  fpoint c[4];
  fixed left = INT32_MAX;
  fixed right = INT32_MIN;
  fixed high = INT32_MAX;
  fixed low = INT32_MIN;
  for (std::size_t i = 0; i < n; ++i) {
    corners(i, c);
    for (int k = 0; k < 4; ++k) {
      if (!contains(limit_, c[k])) return false;
      const fpoint p = c[k];
      const fpoint q = c[(k + 1) % 4];
      if (p.y == q.y) continue;
      left = std::min({left, p.x, q.x});
      right = std::max({right, p.x, q.x});
      high = std::min({high, p.y, q.y});
      low = std::max({low, p.y, q.y});
    }
  }
  if (left > right) return true;
  const int top = std::max(high >> fracbits, 0);
  const int bottom = std::min((low + gridx - 1) >> fracbits, rows_);
  const int xmin = std::max(left >> fracbits, 0);
  const int xmax = std::min((right + gridx - 1) >> fracbits, columns_);
  if (xmax - xmin > directcolumns || bottom - top > directrows) return false;
  xmin_ = xmin;
  xmax_ = xmax;

  // The pieces' sides, and the rows that an edge begins or ends inside, which the library samples.
  // The pieces' storage is kept at its largest size, so that no piece is ever value-initialised.
  if (state.direct.size() < static_cast<std::size_t>(directpieces)) state.direct.resize(directpieces);
  std::size_t count = 0;
  std::uint64_t sampled = 0;
  auto mark = [&](int s) {
    if (s % gridy != 0 && s / gridy < rows_) sampled |= std::uint64_t{1} << (s / gridy - top);
  };
  for (std::size_t i = 0; i < n; ++i) {
    corners(i, c);
    directpiece& p = state.direct[count];
    p.nside[0] = p.nside[1] = 0;
    p.ytop = INT32_MAX;
    p.ybot = INT32_MIN;
    for (int k = 0; k < 4; ++k) {
      const fpoint u = c[k];
      const fpoint v = c[(k + 1) % 4];
      if (u.y == v.y) continue;
      const int side = u.y < v.y ? 0 : 1;
      const fpoint a = side == 0 ? u : v;
      const fpoint b = side == 0 ? v : u;
      const int ytop = togrid(a.y);
      const int ybot = togrid(b.y);
      if (ybot <= ytop) continue;
      // A parallelogram has at most two edges a side; anything else goes to the general converter.
      if (p.nside[side] == 2) return false;
      directedge* es = p.side[side];
      es[p.nside[side]++] = directline(a, b, ytop, ybot);
      if (p.nside[side] == 2 && es[1].ytop < es[0].ytop) std::swap(es[0], es[1]);
      mark(ytop);
      mark(ybot);
      p.ytop = std::min(p.ytop, ytop);
      p.ybot = std::max(p.ybot, ybot);
    }
    if (p.nside[0] > 0 && p.nside[1] > 0) ++count;
  }

  const std::span<directpiece> pieces(state.direct.data(), count);
  cells_ = state.cells.data();
  for (int r = top; r < bottom; ++r) {
    bool full = (sampled >> (r - top) & 1u) == 0;
    const int row0 = r * gridy;
    if (full) {
      int meeting = 0;
      for (const directpiece& p : pieces) {
        if (p.ytop >= row0 + gridy || p.ybot <= row0) continue;
        ++meeting;
        if (!directkeepsorder(p, r)) full = false;
      }
      if (full && meeting > 1) full = directinorder(pieces, r);
    }
    for (directpiece& p : pieces) {
      if (p.ytop >= row0 + gridy || p.ybot <= row0) continue;
      if (full) {
        directfull(p, r);
      } else {
        directsampled(p, r);
      }
    }
    if (lo_ > hi_) continue;
    unsigned char* row = data + static_cast<std::ptrdiff_t>(r) * stride;
    if (full) {
      blit(row);
    } else {
      blitcoverage(row, lo_, hi_);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Strokes

// The length of one period of the dash pattern; 0 for a solid line.
double dashperiod(const dashstyle& ds) {
  double period = 0.0;
  for (int k = 0; k < ds.count; ++k) period += ds.lengths[k];
  return period;
}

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

// Strokes the segment from a to b (pixels, y up) whose dash pattern stands at phase where a lies.
[[gnu::noinline]] void strokesegment(platform::bitmap& bm, point a, point b, double phase,
                                     const dashstyle& ds, double halfwidth) {
  const int w = bm.width();
  const int h = bm.height();
  const fpoint p0{tofixed(a.x), tofixed(h - a.y)};
  const fpoint p1{tofixed(b.x), tofixed(h - b.y)};
  if (p0.x == p1.x && p0.y == p1.y) return;
  // The unit direction in user space (y up) and the length, from the rounded ends.
  double ux = (p1.x - p0.x) / fixedone;
  double uy = -((p1.y - p0.y) / fixedone);
  double mag;
  if (ux == 0.0) {
    mag = std::abs(uy);
    uy = uy > 0 ? 1.0 : -1.0;
  } else if (uy == 0.0) {
    mag = std::abs(ux);
    ux = ux > 0 ? 1.0 : -1.0;
  } else {
    mag = std::hypot(ux, uy);
    ux /= mag;
    uy /= mag;
  }
  // The half-width across the stroke, in device space.
  const fpoint off{tofixed(uy * halfwidth), tofixed(ux * halfwidth)};

  // The library clips the polygon to the stroke's approximate extent (the segment's box grown by half the
  // width, rounded out to whole pixels) within the bitmap.
  const fixed grow = tofixed(halfwidth);
  auto floorpx = [](fixed v) { return v >> fracbits; };
  auto ceilpx = [](fixed v) { return (v + gridx - 1) >> fracbits; };
  const converter::limitbox limit{
      std::max(floorpx(std::min(p0.x, p1.x) - grow), 0) << fracbits,
      std::max(floorpx(std::min(p0.y, p1.y) - grow), 0) << fracbits,
      std::min(ceilpx(std::max(p0.x, p1.x) + grow), w) << fracbits,
      std::min(ceilpx(std::max(p0.y, p1.y) + grow), h) << fracbits,
  };
  if (limit.x0 >= limit.x1 || limit.y0 >= limit.y1) return;
  std::vector<fpoint>& ends = state.ends;
  ends.clear();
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
    while (remain > 0.0) {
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
  converter cv(w, h, limit);
  if (cv.paintdirect(ends, off, bm.data(), bm.stride())) return;
  for (std::size_t k = 0; k < ends.size(); k += 2) cv.addpiece(ends[k], ends[k + 1], off);
  cv.paint(bm.data(), bm.stride());
}

// Asks for the pixels under the segment from a to b (pixels, y up) grown by margin, so that they come from
// memory while the segment before is converted: a polyline's pixels are rarely in the cache when its
// segment begins, and waiting for them costs as much as converting it. Only short segments are worth it.
[[gnu::noinline]] void prefetch(const platform::bitmap& bm, point a, point b, double margin) {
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
  const int r0 = std::max(static_cast<int>(h - y1), 0), r1 = std::min(static_cast<int>(h - y0) + 1, h - 1);
  if (c0 > c1 || r0 > r1) return;
  const unsigned char* data = bm.data();
  const std::ptrdiff_t stride = bm.stride();
  for (int r = r0; r <= r1; ++r) {
    const unsigned char* row = data + r * stride;
    for (int c = c0 & ~(linepixels - 1); c <= c1; c += linepixels) __builtin_prefetch(row + 4 * c, 1);
  }
}

void strokesegments(platform::bitmap& bm, const std::vector<point>& pts, const dashstyle& ds,
                    double linewidth, std::uint32_t pixel) {
  const double period = dashperiod(ds);
  const box far = grown(bm, farmargin);
  setsource(pixel);
  bm.flush();
  // The library learns of the pixels written here however the loop ends, an allocation failing included.
  struct dirty {
    const platform::bitmap& bm;
    ~dirty() { bm.markdirty(); }
  } marked{bm};
  for (std::size_t i = 1; i < pts.size(); ++i) {
    point a = pts[i - 1];
    point b = pts[i];
    if (!finite(a) || !finite(b)) continue;
    const point start = a;
    if (!clipsegment(a, b, far)) continue;
    // The pattern starts afresh at the segment's first point; a segment clipped at its start keeps the phase
    // it has where it enters.
    const double phase = period > 0.0 ? std::fmod(std::hypot(a.x - start.x, a.y - start.y), period) : 0.0;
    if (i + 1 < pts.size()) prefetch(bm, pts[i], pts[i + 1], linewidth / 2.0 + 1.0);
    strokesegment(bm, a, b, phase, ds, linewidth / 2.0);
  }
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

// Marks for the next upload the bounding box of the finite points, grown by margin pixels on every side for
// the line's width, its caps and the antialiased edge.
void markdrawn(platform::bitmap& bm, const std::vector<point>& pts, double margin) {
  double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
  for (const point& p : pts) {
    if (!finite(p)) continue;
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  bm.mark(x0 - margin, y0 - margin, x1 + margin, y1 + margin);
}

int pathop(bool fill, int npts, const float* x, const float* y) {
  if (cur < 0 || cur >= nslots || gv[cur] == nullptr || gc[cur] == nullptr) return 0;
  platform::bitmap& bm = *gc[cur];
  if (!keepdrawing(bm)) return 0;
  cairo_t* cr = bm.context();

  // The pen goes onto the bitmap's context for every record, polygons included.
  const dashstyle& ds = linestyles[state.linestyle];
  // A width of 0 asks for the thinnest line the device can show: one pixel.
  const double linewidth = state.linewidth > 0 ? static_cast<double>(state.linewidth) : 1.0;
  double rgb[3];
  pencolor(rgb);
  cairo_set_line_width(cr, linewidth);
  cairo_set_dash(cr, ds.lengths, ds.count, 0.0);
  cairo_set_source_rgba(cr, rgb[0], rgb[1], rgb[2], 1.0);

  if (npts < (fill ? 3 : 2) || x == nullptr || y == nullptr) return 0;

  const float sx = gv[cur]->sx();
  const float sy = gv[cur]->sy();
  std::vector<point>& pts = state.points;
  pts.resize(static_cast<std::size_t>(npts));
  int bad = 0;
  for (int i = 0; i < npts; ++i) {
    pts[i] = load(x, y, i, sx, sy);
    if (!finite(pts[i])) ++bad;
  }

  if (fill) {
    // A polygon with a corner that is not a number has no defined outline, so none of it is painted.
    if (bad > 0) {
      std::fprintf(stderr, "hx5:pathop: polygon with %d corners not finite, not drawn.\n", bad);
    } else {
      fillpolygon(cr, bm, pts);
      keepdrawing(bm);
    }
  } else {
    // A segment with an end that is not a number is left out; the rest of the polyline is drawn.
    if (bad > 0) {
      std::fprintf(stderr, "hx5:pathop: polyline with %d points not finite, their segments left out.\n", bad);
    }
    strokesegments(bm, pts, ds, linewidth, pixelof(rgb));
  }
  markdrawn(bm, pts, linewidth + 2.0);
  return 0;
}
