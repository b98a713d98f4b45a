// The direct converter.
//
// Most strokes are short: a segment of a few pixels, or a dash. Their pieces are convex and inside the
// limit box, so no edge is clipped and at every sub-row a piece has exactly one edge on each side; the
// span between the two is the piece's share of the sub-row, and the pieces' spans add up. So the direct
// converter needs no edge list: for each pixel row it finds each side's x at the row's sub-rows directly,
// and where the row is one exact step, the two edges' areas, as the general converter does.

#include "converter.h"

#include "kernels.h"

namespace drawing {

namespace {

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
// of x (pieces in turn where equal), as piecesinorder checks for the general converter.
bool directinorder(std::vector<rowedge>& order, std::span<const directpiece> pieces, int r) {
  const int s = r * gridy;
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

}  // namespace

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
  int* coverage = s_.coverage.data() + (first - xmin_);
  for (int c = first; c <= last; ++c) {
    const __m128i left = _mm_set1_epi16(static_cast<std::int16_t>((c - xmin_) << fracbits));
    coverage[c - first] += columncover(lo, hi, left);
  }
}

[[gnu::noinline]] bool converter::paintdirect(const std::vector<fpoint>& ends, fpoint off,
                                              unsigned char* data, int stride) {
  const std::size_t n = ends.size() / 2;
  if (n > static_cast<std::size_t>(directpieces)) return false;
  auto corners = [&](std::size_t i, fpoint c[4]) { piececorners(ends[2 * i], ends[2 * i + 1], off, c); };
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
  if (s_.direct.size() < static_cast<std::size_t>(directpieces)) s_.direct.resize(directpieces);
  std::size_t count = 0;
  std::uint64_t sampled = 0;
  auto mark = [&](int s) {
    if (s % gridy != 0 && s / gridy < rows_) sampled |= std::uint64_t{1} << (s / gridy - top);
  };
  for (std::size_t i = 0; i < n; ++i) {
    corners(i, c);
    directpiece& p = s_.direct[count];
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

  const std::span<directpiece> pieces(s_.direct.data(), count);
  cells_ = s_.cells.data();
  // Each row is converted on its own, from its own sub-rows, and rows outside the band change nothing in it,
  // so the conversion keeps to the band's rows.
  const int end = std::min(bottom, bandend_);
  for (int r = std::max(top, bandtop_); r < end; ++r) {
    bool full = (sampled >> (r - top) & 1u) == 0;
    const int row0 = r * gridy;
    if (full) {
      int meeting = 0;
      for (const directpiece& p : pieces) {
        if (p.ytop >= row0 + gridy || p.ybot <= row0) continue;
        ++meeting;
        if (!directkeepsorder(p, r)) full = false;
      }
      if (full && meeting > 1) full = directinorder(s_.order, pieces, r);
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

}  // namespace drawing
