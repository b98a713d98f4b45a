// The general converter's sampled rows, one sub-row at a time: the spans between a piece's edges at each
// sub-row, and the common piece of two edges stepped through a run of sub-rows together.

#include "converter.h"

namespace drawing {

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

namespace {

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

}  // namespace

// The common case of subrow: a piece with two edges, one on each side, for as many sub-rows from sub on
// (at most most) as pass before an edge ends or another begins. Returns the sub-rows done.
[[gnu::noinline]] int converter::pairrun(piece& p, int sub, int most) {
  edge& a = *p.active[0];
  edge& b = *p.active[1];
  int run = std::min({most, a.heightleft, b.heightleft});
  if (p.next < p.end) run = std::min(run, s_.edges[static_cast<std::size_t>(p.next)].ytop - sub);
  if (a.dy == 0 && b.dy == 0 && a.cell <= b.cell) {
    // Two upright edges, as the limit box's sides make of a piece's parts beside it: each stays in its cell
    // and the two never swap, so the run's spans add up in one step; where both stand at one x they cancel,
    // and the cells are left as they are.
    if (a.cell != b.cell) {
      const int acol = a.cell >> fracbits, bcol = b.cell >> fracbits;
      at(acol) += run * share(2 * (a.cell & (gridx - 1)), 1);
      at(bcol) -= run * share(2 * (b.cell & (gridx - 1)), 1);
      touch(acol, bcol);
    }
    a.heightleft -= run;
    b.heightleft -= run;
  } else if (!pairsums(a, b, run)) {
    return pairsteps(p, run);
  }
  p.nactive = 0;
  if (a.heightleft != 0) p.active[p.nactive++] = &a;
  if (b.heightleft != 0) p.active[p.nactive++] = &b;
  return run;
}

// The run of pairrun, stepping both edges through every sub-row of it.
[[gnu::noinline]] int converter::pairsteps(piece& p, int run) {
  edge& a = *p.active[0];
  edge& b = *p.active[1];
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

}  // namespace drawing
