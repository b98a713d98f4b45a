// The arithmetic of the long-stroke converter's edges, which its rows of several pieces (long.cpp) and of
// one piece (longone.cpp) share: positions in closed form and stepped from row to row, exactly as the
// library's edges stand, and the exact area of a whole row.
#pragma once

#include <climits>
#include <span>

#include "converter.h"

namespace drawing {

// How many rows ahead of the row being painted a long stroke's pixels are prefetched.
constexpr int longahead = 12;

// Sets up e as the edge on the line from a down to b that spans sub-rows ytop to ybot, with the scaling of
// addline, and the divisions that every row's exact area needs; those it takes from one of likes (any of
// which may be null) instead where that lies on a line of the same direction and extent, as the two long
// sides of a piece do, and its two ends. e is written field by field where it lies: built elsewhere and
// copied, its fields written apart would be read back as vectors, which waits for the stores to leave.
inline void longline(longedge& e, fpoint a, fpoint b, int ytop, int ybot,
                     std::span<const longedge* const> likes = {}) {
  e.a = a;
  e.ytop = ytop;
  e.ybot = ybot;
  e.ex = std::int64_t{b.x - a.x} * gridx;
  if (e.ex == 0) {
    e.ey = 0;
    e.dxdy = e.dxdyfull = e.climb = {0, 0};
    e.run = 0;
    e.inverse = 0.0;
    return;
  }
  e.ey = std::int64_t{b.y - a.y} * gridy * (2 << fracbits);
  for (const longedge* like : likes) {
    if (like == nullptr || like->ex != e.ex || like->ey != e.ey) continue;
    e.dxdy = like->dxdy;
    e.dxdyfull = like->dxdyfull;
    e.run = like->run;
    e.inverse = like->inverse;
    e.climb = like->climb;
    return;
  }
  const std::int64_t d = e.ex * (2 << fracbits);
  const std::int64_t f = e.ex * (2 * gridy << fracbits);
  e.dxdy = {static_cast<std::int32_t>(d / e.ey), d % e.ey};
  e.dxdyfull = {static_cast<std::int32_t>(f / e.ey), f % e.ey};
  e.run = f < 0 ? -f : f;
  e.inverse = 1.0 / static_cast<double>(e.run);
  const std::int64_t full = std::int64_t{gridy} * gridx * e.ey;
  e.climb = {static_cast<std::int32_t>(full / e.run), full % e.run};
}

// The edge's x at the centre of sub-row s, exactly, as addline and the stepping from its first sub-row
// leave it.
inline quorem longx(const longedge& e, int s) {
  if (e.ey == 0) return {e.a.x, 0};
  const std::int64_t t = ((std::int64_t{2 * s + 1} << fracbits) - std::int64_t{e.a.y} * gridy * 2) * e.ex;
  quorem x{static_cast<std::int32_t>(t / e.ey + e.a.x), t % e.ey};
  normalise(x, e.ey);
  return x;
}

// x rounded to the grid.
inline int rounded(const longedge& e, quorem x) {
  return e.ey == 0 ? x.quo : x.quo + static_cast<int>(x.rem >= e.ey / 2);
}

// x moved on by the step by (dxdy or dxdyfull), without branches: the carries come at no predictable pace.
inline quorem stepped(const longedge& e, quorem x, quorem by) {
  const std::int64_t dy = e.ey != 0 ? e.ey : 1;
  x.quo += by.quo;
  x.rem += by.rem;
  const std::int64_t under = x.rem >> 63;  // all ones when rem < 0
  x.quo += static_cast<std::int32_t>(under);
  x.rem += dy & under;
  const std::int64_t over = (dy - 1 - x.rem) >> 63;  // all ones when rem >= dy
  x.quo -= static_cast<std::int32_t>(over);
  x.rem -= dy & over;
  return x;
}

// From x at the centre of a row's first sub-row back to the row's top, where its exact area begins.
inline quorem rowtop(const longedge& e, quorem x) {
  return stepped(e, x, {-(e.dxdy.quo / 2), -(e.dxdy.rem / 2)});
}

// t / d for 0 <= t and 0 < d, with its remainder: the quotient from the reciprocal, then made exact.
inline quorem divide(std::int64_t t, std::int64_t d, double inverse) {
  std::int64_t q = static_cast<std::int64_t>(static_cast<double>(t) * inverse);
  std::int64_t r = t - q * d;
  while (r < 0) {
    --q;
    r += d;
  }
  while (r >= d) {
    ++q;
    r -= d;
  }
  return {static_cast<std::int32_t>(q), r};
}

// The exact area coverage, signed by sign, of the edge across a whole pixel row, from its x at the row's top
// (x1) and at its bottom (x2), as rowtop gives them: rowarea's arithmetic, with the divisions it does for
// every row done once for the edge. Each share goes to add(column, share), once for each column from the
// leftmost to the rightmost, which come to span(leftmost, rightmost) first.
template <typename spanfn, typename addfn>
[[gnu::always_inline]] inline void edgearea(const longedge& e, quorem x1, quorem x2, int sign, spanfn&& span,
                                            addfn&& add) {
  int ix1 = x1.quo >> fracbits, fx1 = x1.quo & (gridx - 1);
  int ix2 = x2.quo >> fracbits, fx2 = x2.quo & (gridx - 1);
  if (ix1 == ix2) {
    span(ix1, ix1);
    add(ix1, share(sign * (fx1 + fx2) * gridy, sign * gridy));
    return;
  }
  if (ix2 < ix1) {
    std::swap(ix1, ix2);
    std::swap(fx1, fx2);
    std::swap(x1, x2);
  }
  span(ix1, ix2);
  // The heights at which the edge crosses each column boundary; the distance x1 to x2, times ey, is run.
  std::int64_t t = (ix1 + 1) * std::int64_t{gridx} * e.ey;
  t -= x1.quo * e.ey + x1.rem;
  t *= gridy;
  quorem y = divide(t, e.run, e.inverse);
  add(ix1, share(sign * y.quo * (gridx + fx1), sign * y.quo));
  int ylast = y.quo;
  for (int ix = ix1 + 1; ix < ix2; ++ix) {
    y.quo += e.climb.quo;
    y.rem += e.climb.rem;
    if (y.rem >= e.run) {
      ++y.quo;
      y.rem -= e.run;
    }
    add(ix, share(sign * (y.quo - ylast) * gridx, sign * (y.quo - ylast)));
    ylast = y.quo;
  }
  add(ix2, share(sign * (gridy - ylast) * fx2, sign * (gridy - ylast)));
}

// From x at the row's top, where rowtop leaves it, forward to the centre of its first sub-row again.
inline quorem rowcentre(const longedge& e, quorem top) {
  return stepped(e, top, {e.dxdy.quo / 2, e.dxdy.rem / 2});
}

// Whether the two edges, at x top0 and top1 on one sub-row, lie on parallel lines at least a grid step
// apart, so that rounded to the grid they keep their order on every sub-row; sign is then +1 where edge 0
// lies left of edge 1, -1 where it lies right. The two sides of an unclipped piece are such a pair: their
// lines run between ends the same offset apart, so their steps are the same and the distance between them
// never changes.
inline bool apart(const longedge& e0, const longedge& e1, quorem top0, quorem top1, int& sign) {
  if (e0.ex != e1.ex || e0.ey != e1.ey) return false;
  // The distance times ey, which is exact; an upright pair's positions are whole.
  const std::int64_t d = e0.ey == 0 ? std::int64_t{top1.quo} - top0.quo
                                    : (std::int64_t{top1.quo} - top0.quo) * e0.ey + (top1.rem - top0.rem);
  const std::int64_t step = e0.ey == 0 ? 1 : e0.ey;
  if (d >= step) {
    sign = 1;
    return true;
  }
  if (d <= -step) {
    sign = -1;
    return true;
  }
  return false;
}

// How many rows, from the one at whose top the edge stands at x, have the edge at one grid position at their
// top and at their bottom: whole rows step the position by dxdyfull, so where that moves it by less than a
// grid step, its remainder alone changes, until it passes 0 or the divisor.
inline int steadyrows(const longedge& e, quorem x) {
  if (e.dxdyfull.quo != 0) return 0;
  const std::int64_t d = e.dxdyfull.rem;
  if (d == 0) return INT_MAX;
  const std::int64_t rows = d > 0 ? (e.ey - 1 - x.rem) / d : x.rem / -d;
  return static_cast<int>(std::min<std::int64_t>(rows, INT_MAX));
}

// How many sub-rows, from the one at whose centre the edge stands at x, round to the grid position that x
// rounds to: one where a sub-row's step moves the edge by a grid step or more. x rounded to the grid is the
// whole part of x plus one half, so the count comes as steadyrows's does, from the remainder of x plus one
// half.
inline int steadysubrows(const longedge& e, quorem x) {
  if (e.dxdy.quo != 0) return 1;
  const std::int64_t d = e.dxdy.rem;
  if (e.ey == 0 || d == 0) return INT_MAX;
  const std::int64_t half = e.ey / 2;
  const std::int64_t shifted = x.rem >= half ? x.rem - half : x.rem + e.ey - half;
  const std::int64_t more = d > 0 ? (e.ey - 1 - shifted) / d : shifted / -d;
  return static_cast<int>(std::min<std::int64_t>(more, INT_MAX - 1)) + 1;
}

// x moved on by n sub-rows' steps, where a step moves it by less than a grid step and steadysubrows(e, x)
// is at least n - 1: the remainder then wraps at most twice.
inline quorem subrowson(const longedge& e, quorem x, int n) {
  if (e.ey == 0) return x;
  x.rem += n * e.dxdy.rem;
  while (x.rem < 0) {
    --x.quo;
    x.rem += e.ey;
  }
  while (x.rem >= e.ey) {
    ++x.quo;
    x.rem -= e.ey;
  }
  return x;
}

// edgearea into the row's cells.
[[gnu::always_inline]] inline void converter::longarea(const longedge& e, quorem x1, quorem x2, int sign) {
  edgearea(
      e, x1, x2, sign, [&](int lo, int hi) { touch(lo, hi); }, [&](int ix, cell v) { at(ix) += v; });
}

}  // namespace drawing
