// A sampled row's sub-rows of two edges summed in closed form, or for flat edges found without stepping.
//
// In a row that the library samples, each edge of a piece adds its share to the cell of its x at every one of
// the row's 15 sub-rows. A wide dashed stroke's rows are nearly all sampled, since its pieces' edges begin
// and end all over them, and its pieces are many: stepping every edge through every sub-row is most of its
// work. But the edges across its segment are all parallel, and an edge's positions over a run of sub-rows
// follow from where it stands by a table worked out once for its slope (slopesums), so its shares over the
// run are a few sums, one for each column it passes through. The sums are exact: the cells are those that
// stepping gives.

#include <algorithm>

#include "converter.h"

namespace drawing {

namespace {

// Rows of the edge still to come for which a table is made afresh: an edge that ends within a few rows, as
// a dash's ends do, is stepped instead, and leaves the table to the long edges.
constexpr int worthrows = 4;

// Fills the table for the slope of edge e.
void fill(slopesums& t, const edge& e) {
  t.quo = e.dxdy.quo;
  t.rem = e.dxdy.rem;
  t.dy = e.dy;
  t.half = e.dy / 2;
  // The step with its remainder in 0..dy-1, which gives the same positions as the edge's own.
  std::int32_t q = e.dxdy.quo;
  std::int64_t r = e.dxdy.rem;
  if (r < 0) {
    --q;
    r += e.dy;
  }
  int nbreaks = 0;
  std::int32_t sum = 0;
  for (int k = 0; k <= slopesums::most; ++k) {
    const std::int64_t along = r * k;
    t.base[k] = q * k + static_cast<std::int32_t>(along / e.dy);
    t.md[k] = along % e.dy;
    t.basesum[k] = sum;
    sum += t.base[k];
    // An extra is set from r = half - md[k] on, and the second one from r = dy + half - md[k] on, where
    // those lie within 0..dy-1.
    const std::int64_t first = t.half - t.md[k];
    const std::int64_t second = e.dy + t.half - t.md[k];
    if (first > 0) t.breaks[nbreaks++] = first;
    if (second < e.dy) t.breaks[nbreaks++] = second;
  }
  std::sort(t.breaks, t.breaks + nbreaks);
  nbreaks = static_cast<int>(std::unique(t.breaks, t.breaks + nbreaks) - t.breaks);
  std::fill(t.breaks + nbreaks, std::end(t.breaks), INT64_MAX);
  for (int i = 0; i <= nbreaks; ++i) {
    const std::int64_t at = i == 0 ? 0 : t.breaks[i - 1];
    std::uint8_t total = 0;
    for (int k = 0; k <= slopesums::most; ++k) {
      t.extras[i][k] = total;
      const std::int64_t u = at + t.md[k];
      total = static_cast<std::uint8_t>(total + (u >= t.half) + (u >= e.dy + t.half));
    }
    t.extras[i][slopesums::most + 1] = total;
  }
}

// The interval between the table's breaks that the remainder r lies in: the breaks at or below it.
int interval(const slopesums& t, std::int64_t r) {
  int i = 0;
  for (int step = 16; step > 0; step /= 2) i += t.breaks[i + step - 1] <= r ? step : 0;
  return i + (t.breaks[i] <= r);
}

// The edge's cell k sub-rows on, in the given interval.
int cellat(const slopesums& t, const edge& e, int i, int k) {
  return e.x.quo + t.base[k] + t.extras[i][k + 1] - t.extras[i][k];
}

}  // namespace

// Whether the table can give the edge's positions, made for its slope where that is worth it. Upright edges
// need none.
bool converter::summable(const edge& e) {
  if (e.dy == 0) return true;
  if (slope_.dy == e.dy && slope_.quo == e.dxdy.quo && slope_.rem == e.dxdy.rem) return true;
  if (e.heightleft < worthrows * gridy) return false;
  fill(slope_, e);
  return true;
}

// Adds the edge's shares of n sub-rows from where it stands, signed by sign, as stepping would: a column at
// a time, the sub-rows in each found from the cells, which only grow or only shrink.
void converter::addsums(const edge& e, int i, int n, int sign) {
  if (e.dy == 0) {
    at(e.cell >> fracbits) += sign * n * share(2 * (e.cell & (gridx - 1)), 1);
    return;
  }
  const slopesums& t = slope_;
  const int last = cellat(t, e, i, n - 1) >> fracbits;
  int col = e.cell >> fracbits;
  if (last - col > 2 || col - last > 2) {
    // A flat edge's sub-rows lie in columns of their own, each found from the table.
    for (int k = 0; k < n; ++k) {
      const int c = cellat(t, e, i, k);
      at(c >> fracbits) += sign * share(2 * (c & (gridx - 1)), 1);
    }
    return;
  }
  int from = 0;
  for (;;) {
    int to = n;
    if (col != last) {
      // The first sub-row past this column, by bisection: the cell at lo is in it, the one at hi is not.
      int lo = from;
      int hi = n - 1;
      while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if ((cellat(t, e, i, mid) >> fracbits) == col) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      to = hi;
    }
    const std::int64_t count = to - from;
    const std::int64_t cells =
        count * e.x.quo + (t.basesum[to] - t.basesum[from]) + (t.extras[i][to] - t.extras[i][from]);
    const int area = static_cast<int>(2 * cells - 2 * gridx * std::int64_t{col} * count);
    at(col) += sign * share(area, static_cast<int>(count));
    if (to == n) return;
    from = to;
    col = cellat(t, e, i, from) >> fracbits;
  }
}

// The run of pairrun in closed form where both edges can be summed and stay well apart, by two grid units or
// more at the run's first sub-row and a sub-row past its last: their positions being linear, they are then
// apart all through it, so the list never swaps them. Advances both edges as the run would and returns true;
// false, having changed nothing, otherwise.
[[gnu::noinline]] bool converter::pairsums(edge& a, edge& b, int run) {
  if (run > slopesums::most) return false;
  // One table serves both edges only where they are parallel.
  if (a.dy != 0 && b.dy != 0 && (a.dy != b.dy || a.dxdy.quo != b.dxdy.quo || a.dxdy.rem != b.dxdy.rem))
    return false;
  if (!summable(a) || !summable(b)) return false;
  const int ia = a.dy == 0 ? 0 : interval(slope_, a.x.rem);
  const int ib = b.dy == 0 ? 0 : interval(slope_, b.x.rem);
  const int aend = a.dy == 0 ? a.cell : cellat(slope_, a, ia, run);
  const int bend = b.dy == 0 ? b.cell : cellat(slope_, b, ib, run);
  if (b.cell - a.cell < 2 || bend - aend < 2) return false;
  addsums(a, ia, run, 1);
  addsums(b, ib, run, -1);
  touch(std::min({a.cell, aend, b.cell, bend}) >> fracbits,
        std::max({a.cell, aend, b.cell, bend}) >> fracbits);
  for (edge* e : {&a, &b}) {
    e->heightleft -= run;
    if (e->dy == 0) continue;
    const std::int64_t r = e->x.rem + slope_.md[run];
    const bool carry = r >= e->dy;
    e->x = {e->x.quo + slope_.base[run] + carry, carry ? r - e->dy : r};
    e->cell = e == &a ? aend : bend;
  }
  return true;
}

}  // namespace drawing
