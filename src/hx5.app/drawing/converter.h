// The converter that the general, the direct and the long-stroke converters are parts of: its class, the
// extent of a polygon as the library finds it, and the helpers on the converters' hot paths, inline here.
#pragma once

#include "internal.h"

namespace drawing {

// The extent of a polygon's edges in fixed point (y down), as the library finds it: x where each edge meets
// its top and its bottom, and the highest top and lowest bottom. Empty (left > right) until an edge is added.
struct extent {
  fixed left = INT32_MAX;    // leftmost x of an edge's end
  fixed right = INT32_MIN;   // rightmost
  fixed top = INT32_MAX;     // topmost y
  fixed bottom = INT32_MIN;  // bottommost
  // Grows by the part from y from to y to of the edge from a down to b.
  void add(fpoint a, fpoint b, fixed from, fixed to);
  // Grows by an upright edge at x from y from to y to.
  void add(fixed x, fixed from, fixed to) {
    left = std::min(left, x);
    right = std::max(right, x);
    top = std::min(top, from);
    bottom = std::max(bottom, to);
  }
};

// Converts the pieces of one stroke and paints their coverage into the bitmap.
//
// The library converts a stroke as one polygon. Here each piece (the rectangle of a solid segment or of one
// dash) keeps its own short list of edges crossing the current row, usually two, which saves the sorting of
// one list for all; the pieces never overlap, so their coverages add up to the polygon's. What the pieces
// share is the library's choice for each pixel row between one exact step and 15 sampled sub-rows: a row is
// sampled when any edge of any piece begins or ends inside it, or two edges cross in it, of one piece or of
// two.
//
// Its steps, like strokesegment and prefetch in segments.cpp, are kept out of line (gnu::noinline) so that a
// profile of the stroke benchmark shows which step the time goes to; measured side by side, that costs
// nothing against letting the compiler inline them.
class converter {
 public:
  // A converter for a bitmap of columns by rows whose polygon is clipped to limit (fixed point, device
  // space), as the library clips a stroke's polygon to the stroke's approximate extent within the bitmap.
  struct limitbox {
    fixed x0, y0, x1, y1;
  };
  // Only the bitmap rows from bandtop to one before bandend are written: a band of the bitmap that one
  // thread owns. The stroke is converted as a whole all the same, down to the band's last row, so that the
  // rows inside the band come out as they would with no band at all.
  converter(scratch& s, int columns, int rows, limitbox limit, int bandtop, int bandend)
      : s_(s), columns_(columns), rows_(rows), limit_(limit), bandtop_(bandtop), bandend_(bandend) {
    s_.edges.clear();
    s_.pieces.clear();
    s_.ghosts.clear();
    const std::size_t ncells = static_cast<std::size_t>(columns) + 2;
    if (s_.cells.size() != ncells) s_.cells.assign(ncells, 0);
    // Room for every column, and for the three past them that blitcoverage reads.
    const std::size_t ncoverage = static_cast<std::size_t>(std::max(columns, directcolumns)) + 3;
    if (s_.coverage.size() != ncoverage) s_.coverage.assign(ncoverage, 0);
    if (s_.sampled.size() != static_cast<std::size_t>(rows))
      s_.sampled.assign(static_cast<std::size_t>(rows), 0);
    for (std::vector<int>& counts : s_.ghostrows) {
      if (counts.size() != static_cast<std::size_t>(rows) + 1)
        counts.assign(static_cast<std::size_t>(rows) + 1, 0);
    }
  }
  // Scratch storage is empty between strokes. Where an allocation failed part way through one, what it
  // had put there is emptied here, so that the next stroke draws as if this one had never begun.
  ~converter() {
    if (std::uncaught_exceptions() <= unwinding_) return;
    clearmarks();
    std::fill(s_.cells.begin(), s_.cells.end(), 0);
    std::fill(s_.coverage.begin(), s_.coverage.end(), 0);
  }
  converter(const converter&) = delete;
  converter& operator=(const converter&) = delete;

  // Adds the rectangle of a stroke piece from a to b whose half-width across is off.
  void addpiece(fpoint a, fpoint b, fpoint off);

  // Adds count pieces that lie beside the side (0 left, 1 right) of the limit box through all of its rows, as
  // count calls of addpiece would (see ghostrun).
  void addghostrun(int side, int count);

  // Passes the piece with the corners c, in order round it, which lies wholly above or below the band's
  // rows: it paints nothing in them, but its extent and its place in the order of the pieces count.
  void passpiece(const fpoint c[4]);

  // Paints the pen's colour (setsource) into the bitmap's rows (data, top row first) with the pieces'
  // coverage; true. False, having painted nothing, where pieces were passed and the band must be converted
  // from the stroke's top (see skipto), which needs the rows above it as they are with every piece: the
  // stroke is then to be converted again without passing any.
  bool paint(unsigned char* data, int stride);

  // Converts and paints the pieces whose ends are given (two a piece, each piece's half-width across off)
  // as addpiece and paint would, without an edge list, when they are few and small and none reaches outside
  // the limit box; false, having painted nothing, otherwise.
  bool paintdirect(const std::vector<fpoint>& ends, fpoint off, unsigned char* data, int stride);

  // The same for the pieces of a stroke of any length, stepping each piece's two sides from row to row:
  // false, having painted nothing, when more than one piece reaches outside the limit box.
  bool paintlong(const std::vector<fpoint>& ends, fpoint off, unsigned char* data, int stride);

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
  // A line that clip gives, with its kind.
  struct clipped {
    int kind;
    fpoint p, q;
    fixed top, bottom;
    int dir;
  };
  // Adds the piece whose edges the limit box clips to the n lines given, in order round it, as a ghost (see
  // ghostedge) when the box folds all of it that lies within its rows onto one of its sides; false, having
  // added nothing, otherwise.
  bool addghost(const clipped* lines, int n);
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
    return ghostrows_ && (s_.ghostrows[0][static_cast<std::size_t>(r)] != 0 ||
                          s_.ghostrows[1][static_cast<std::size_t>(r)] != 0);
  }
  // Adds the part from top to bottom of the edge on the line from a down to b.
  void addline(fpoint a, fpoint b, fixed top, fixed bottom, int dir);
  void marksampled(int subrow);
  // Empties the rows marked in s_.sampled and the ghost edges' counts in s_.ghostrows.
  void clearmarks();
  // Moves the piece's edges that begin at sub-row sub into its active list, after the active edges at equal
  // x.
  void join(piece& p, int sub) {
    if (p.next < p.end && s_.edges[static_cast<std::size_t>(p.next)].ytop == sub) joinnext(p, sub);
  }
  void joinnext(piece& p, int sub);
  void subspan(int x1, int x2);
  void subrow(piece& p);
  int pairrun(piece& p, int sub, int most);
  int pairsteps(piece& p, int run);
  bool pairsums(edge& a, edge& b, int run);
  bool summable(const edge& e);
  void addsums(const edge& e, int interval, int n, int sign);
  bool canfullrow(const piece& p) const;
  // Brings every piece to the first sub-row of row, as converting the rows above it would; false, having
  // changed nothing, where that cannot be done without converting them.
  bool skipto(int row);
  bool piecesinorder(std::size_t first, std::size_t next, int r);
  // Whether row r, of the pieces from first to next, keeps its edges' order as piecesinorder finds it,
  // taken for a stretch of rows at once where that can be proved (stretches.cpp); rows from bottom on are
  // not converted.
  bool rowsinorder(std::size_t first, std::size_t next, int r, int bottom);
  // The row, at most bottom, before which no edge of those pieces begins or ends from row r on, nor another
  // piece begins.
  int stretchend(std::size_t first, std::size_t next, int r, int bottom) const;
  // Whether those pieces' edges keep their order over every row from r to one before end, proved from
  // their positions at the two ends; false where it is not proved.
  bool stretchinorder(std::size_t first, std::size_t next, int r, int end);
  void fullrow(piece& p);
  void renderedge(edge& e, int sign);
  void rowarea(quorem x1, quorem x2, quorem dxdy, std::int64_t dy, int sign);
  void rowcross(quorem x1, quorem x2, std::int64_t dy, int sign);
  void blit(unsigned char* row);
  void directsampled(const directpiece& p, int r);
  void directfull(directpiece& p, int r);
  void blitcoverage(unsigned char* row, int first, int last);
  bool longinorder(std::span<longpiece> pieces, int r);
  void longfull(longpiece& p, int r);
  void longsampled(longpiece& p, int r);
  void longarea(const longedge& e, quorem x1, quorem x2, int sign);
  void paintone(longpiece& p, int from, int end, unsigned char* data, int stride);
  bool thinrow(const longedge& e0, const longedge& e1, quorem top0, quorem foot0, quorem top1, quorem foot1,
               int sign, unsigned char* row);
  int thinrun(const longedge& e0, const longedge& e1, quorem& top0, quorem& top1, int sign, int r,
              int sampled, int end, unsigned char* data, int stride);
  template <int span>
  [[gnu::target("avx2")]] int thinfour(const longedge& e0, quorem& top0, quorem& top1, int sign, int r,
                                       int rows, int end, unsigned char* data, int stride);
  int likerows(const longedge& e0, const longedge& e1, quorem top0, quorem top1, int r, int end);
  int paintrun(const longedge& e0, const longedge& e1, quorem top0, quorem foot0, quorem top1, quorem foot1,
               int sign, int r, int end, unsigned char* data, int stride);
  void blitnarrow(unsigned char* row);

  scratch& s_;              // the storage it converts in
  int columns_;             // bitmap columns
  int rows_;                // bitmap rows
  limitbox limit_;          // the box the polygon is clipped to
  int bandtop_;             // first bitmap row written
  int bandend_;             // one past the last
  extent extent_;           // the polygon's extent
  int xmin_ = 0;            // first column painted: the polygon's extent rounded out, within the bitmap
  int xmax_ = 0;            // one past the last
  cell* cells_ = nullptr;   // s_.cells: the cell of column x at index x - xmin_ + 1
  int lo_ = 1 << 30;        // leftmost column touched in the current row
  int hi_ = -(1 << 30);     // rightmost
  int markedlo_ = 1 << 30;  // first row marked in s_.sampled
  int markedhi_ = -1;       // last
  int unwinding_ = std::uncaught_exceptions();  // exceptions in flight when it was made
  int npieces_ = 0;                             // pieces with edges added, ghosts included
  int fronttop_ = 0;                            // the first one's first pixel row
  int backtop_ = 0;                             // the last one's
  int ghostlo_ = 1 << 30;                       // first row of s_.ghostrows in use
  int ghosthi_ = -1;                            // last
  bool ghostrows_ = false;  // whether s_.ghostrows holds the counts of this stroke's ghost edges
  bool ghostkeys_ = false;  // whether s_.ghostkeys holds this stroke's
  bool passed_ = false;     // whether pieces were passed (see passpiece)
  int orderedend_ = -1;     // rows before this one, from the last stretch proved, keep their order
  int uncheckedfrom_ = -1;  // rows before this one are checked one by one; from it on a stretch is tried
  slopesums slope_;         // the positions of the edges of the slope last summed
  divisor divisor_;         // the divisor of the last row in one exact step that crossed columns
};

// The exact area coverage, signed by sign, of an edge (x advance dxdy per sub-row, divisor dy, 0 for a
// vertical edge) across a whole pixel row, from its x at the centres of the row's first sub-row (x1) and of
// the next row's (x2). The positions come as values, not in the edge: reading an edge's two fields back at
// once right after writing them apart stalls the processor. An edge that stays in one column, as nearly
// every edge of a wide stroke does in most rows, is done here, the rest by rowcross.
inline void converter::rowarea(quorem x1, quorem x2, quorem dxdy, std::int64_t dy, int sign) {
  // From the first and last sub-rows' centres back to the row's top and bottom.
  if (dy != 0) {
    const std::int32_t quo = dxdy.quo / 2;
    const std::int64_t rem = dxdy.rem / 2;
    x1.quo -= quo;
    x1.rem -= rem;
    normalise(x1, dy);
    x2.quo -= quo;
    x2.rem -= rem;
    normalise(x2, dy);
  }
  const int ix = x1.quo >> fracbits;
  if (ix != x2.quo >> fracbits) {
    rowcross(x1, x2, dy, sign);
    return;
  }
  touch(ix, ix);
  at(ix) += share(sign * ((x1.quo & (gridx - 1)) + (x2.quo & (gridx - 1))) * gridy, sign * gridy);
}

// x of the line through p1 and p2 at height y, and y at x, truncated as the library computes them.
inline fixed xfory(fpoint p1, fpoint p2, fixed y) {
  if (y == p1.y) return p1.x;
  if (y == p2.y) return p2.x;
  const fixed dy = p2.y - p1.y;
  if (dy == 0) return p1.x;
  return p1.x + static_cast<fixed>(std::int64_t{y - p1.y} * (p2.x - p1.x) / dy);
}
inline fixed yforx(fpoint p1, fpoint p2, fixed x) {
  if (x == p1.x) return p1.y;
  if (x == p2.x) return p2.y;
  const fixed dx = p2.x - p1.x;
  if (dx == 0) return p1.y;
  return p1.y + static_cast<fixed>(std::int64_t{x - p1.x} * (p2.y - p1.y) / dx);
}

inline void extent::add(fpoint a, fpoint b, fixed from, fixed to) {
  const fixed xtop = from == a.y ? a.x : xfory(a, b, from);
  const fixed xbottom = to == b.y ? b.x : xfory(a, b, to);
  left = std::min({left, xtop, xbottom});
  right = std::max({right, xtop, xbottom});
  top = std::min(top, from);
  bottom = std::max(bottom, to);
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

// The edge's x a whole pixel row on, rounded to the grid.
inline int nextrowcell(const edge& e) {
  if (e.dy == 0) return e.cell;
  quorem x{e.x.quo + e.dxdyfull.quo, e.x.rem + e.dxdyfull.rem};
  normalise(x, e.dy);
  return x.quo + static_cast<int>(x.rem >= e.dy / 2);
}

// Whether p lies in the box, edges included.
inline bool contains(const converter::limitbox& b, fpoint p) {
  return p.x >= b.x0 && p.x <= b.x1 && p.y >= b.y0 && p.y <= b.y1;
}

// The unit direction in user space (y up) of the segment from p0 to p1 (fixed point, device space) and its
// length in pixels, from its rounded ends, as the library's stroker finds them.
struct direction {
  double ux, uy, mag;
};
inline direction directionof(fpoint p0, fpoint p1) {
  double ux = (p1.x - p0.x) / fixedone;
  double uy = -((p1.y - p0.y) / fixedone);
  if (ux == 0.0) return {0.0, uy > 0 ? 1.0 : -1.0, std::abs(uy)};
  if (uy == 0.0) return {ux > 0 ? 1.0 : -1.0, uy, std::abs(ux)};
  const double mag = std::hypot(ux, uy);
  return {ux / mag, uy / mag, mag};
}

// The box the library clips the polygon of the segment from p0 to p1 to: the stroke's approximate extent (the
// segment's box grown by grow, half the width, rounded out to whole pixels) within the bitmap of w by h.
inline converter::limitbox limitof(fpoint p0, fpoint p1, fixed grow, int w, int h) {
  auto floorpx = [](fixed v) { return v >> fracbits; };
  auto ceilpx = [](fixed v) { return (v + gridx - 1) >> fracbits; };
  return {
      std::max(floorpx(std::min(p0.x, p1.x) - grow), 0) << fracbits,
      std::max(floorpx(std::min(p0.y, p1.y) - grow), 0) << fracbits,
      std::min(ceilpx(std::max(p0.x, p1.x) + grow), w) << fracbits,
      std::min(ceilpx(std::max(p0.y, p1.y) + grow), h) << fracbits,
  };
}

}  // namespace drawing
