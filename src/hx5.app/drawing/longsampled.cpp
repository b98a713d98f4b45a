// The long-stroke converter's rows that the library samples.
//
// In such a row each sub-row of a piece adds the span between its two sides, rounded to the grid, as the
// general converter's sub-row step adds it. A thin stroke's row spans a few columns, so the spans of all
// its sub-rows are summed column by column, in vectors, into the coverage of each column; only where the
// row spans many columns is each sub-row's span added on its own.

#include "kernels.h"
#include "longedges.h"

namespace drawing {

namespace {

// The most columns that a sampled row of a piece is summed in column by column: beyond them, each column
// costs more than adding the sub-rows' spans one by one.
constexpr int sampledcolumns = 8;

// The grid positions of a side of a piece at the sub-rows from k0 to one before k1, each given to
// out(sub-row - k0, position) in turn: along the side's chain of edges from the one at e, which spans k0,
// where the side stands at x, each edge taking over where the one before ends. Rounded to the grid, x is the
// whole part of x plus one half, so the rounded position is stepped on its own, with a remainder that the
// half offsets, in one carry a sub-row.
template <typename sink>
[[gnu::always_inline]] inline void sidepositions(const longedge* e, quorem x, int k0, int k1, sink&& out) {
  for (int s = k0; s < k1; ++e) {
    const int stop = std::min(k1, e->ybot);
    if (s != k0) x = longx(*e, s);
    if (e->ey == 0) {
      for (; s < stop; ++s) out(s - k0, x.quo);
      continue;
    }
    const std::int64_t ey = e->ey;
    int at = x.quo;
    std::int64_t m = x.rem + (ey - ey / 2);
    if (m >= ey) {
      ++at;
      m -= ey;
    }
    // The step with its remainder in 0..ey-1.
    const bool back = e->dxdy.rem < 0;
    const int q = e->dxdy.quo - static_cast<int>(back);
    const std::int64_t rem = e->dxdy.rem + (back ? ey : 0);
    for (; s < stop; ++s) {
      out(s - k0, at);
      m += rem;
      const bool carry = m >= ey;
      at += q + static_cast<int>(carry);
      m -= carry ? ey : 0;
    }
  }
}

}  // namespace

// One row of the piece in its sampled sub-rows: each one's span between the two sides into the cells. Where
// both sides move by less than a grid step a sub-row, the sub-rows where they round to the grid positions
// of the one before add the same span, so each run of them (see steadysubrows) adds it once, times its
// length; elsewhere runs are rare, and not looked for.
void converter::longsampled(longpiece& p, int r) {
  const int row0 = r * gridy;
  const int k0 = std::max(p.ytop, row0);
  const int k1 = std::min(p.ybot, row0 + gridy);
  const longedge* chain[2] = {s_.longedges.data() + p.edge[0], s_.longedges.data() + p.edge[1]};
  p.xrow[0] = p.xrow[1] = -1;
  // The span between the sides rounded to cellx0 and cellx1, n sub-rows of it.
  auto span = [&](int cellx0, int cellx1, int n) {
    const int x1 = std::min(cellx0, cellx1);
    const int x2 = std::max(cellx0, cellx1);
    if (x1 == x2) return;
    const int ix1 = x1 >> fracbits, fx1 = x1 & (gridx - 1);
    const int ix2 = x2 >> fracbits, fx2 = x2 & (gridx - 1);
    touch(ix1, ix2);
    if (ix1 != ix2) {
      at(ix1) += share(2 * fx1 * n, n);
      at(ix2) += share(-2 * fx2 * n, -n);
    } else {
      at(ix1) += share(2 * (fx1 - fx2) * n, 0);
    }
  };
  if (chain[0]->dxdy.quo != 0 || chain[1]->dxdy.quo != 0) {
    // Each side's positions, and the same from the leftmost column at k0 on in lanes, the latest sub-row
    // in lane 0 (columncover sums the lanes in any order); the lanes past the piece's sub-rows span nothing.
    const quorem x0 = longx(*chain[0], k0);
    const quorem x1 = longx(*chain[1], k0);
    const int base = std::min(x0.quo, x1.quo) & -gridx;
    const int n = k1 - k0;
    int pos[2][gridy];
    __m128i lanes[2][2] = {};
    int least = INT_MAX;
    int most = INT_MIN;
    for (int side = 0; side < 2; ++side) {
      sidepositions(chain[side], side == 0 ? x0 : x1, k0, k1, [&](int k, int at) {
        pos[side][k] = at;
        least = std::min(least, at);
        most = std::max(most, at);
        shiftin(lanes[side], at - base);
      });
    }
    if (least >= most) return;
    const int first = least >> fracbits;
    const int last = (most - 1) >> fracbits;
    // Within so few columns the lanes' positions from base are far within 16 bits.
    if (first < xmin_ || last >= xmax_ || last - first >= sampledcolumns) {
      for (int k = 0; k < n; ++k) span(pos[0][k], pos[1][k], 1);
      return;
    }
    const __m128i los[2] = {_mm_min_epi16(lanes[0][0], lanes[1][0]), _mm_min_epi16(lanes[0][1], lanes[1][1])};
    const __m128i his[2] = {_mm_max_epi16(lanes[0][0], lanes[1][0]), _mm_max_epi16(lanes[0][1], lanes[1][1])};
    touch(first, last);
    // A column's coverage, as an area of nothing height: the cells after it carry none of it.
    for (int c = first; c <= last; ++c) {
      const __m128i left = _mm_set1_epi16(static_cast<std::int16_t>((c << fracbits) - base));
      at(c) += share(-columncover(los, his, left), 0);
    }
    return;
  }
  // The side's chain is unbroken down the piece, so the next edge takes over where one ends.
  quorem x[2];
  for (int side = 0; side < 2; ++side) x[side] = longx(*chain[side], k0);
  auto edgeat = [&](int side, int s) -> const longedge& {
    if (chain[side]->ybot <= s) x[side] = longx(*++chain[side], s);
    return *chain[side];
  };
  for (int s = k0; s < k1;) {
    int cellx[2];
    int n = k1 - s;
    for (int side = 0; side < 2; ++side) {
      const longedge& e = edgeat(side, s);
      cellx[side] = rounded(e, x[side]);
      n = std::min({n, e.ybot - s, steadysubrows(e, x[side])});
    }
    for (int side = 0; side < 2; ++side) {
      const longedge& e = *chain[side];
      x[side] = n == 1 ? stepped(e, x[side], e.dxdy) : subrowson(e, x[side], n);
    }
    s += n;
    span(cellx[0], cellx[1], n);
  }
}

}  // namespace drawing
