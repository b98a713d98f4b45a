// The row order check of the general converter taken for a stretch of rows at once.
//
// A row in one exact step needs the edges of all its pieces to keep their order over the row (see
// piecesinorder), and a wide dashed stroke has a hundred pieces or more in every row, so the check is a good
// part of its work. But its edges are straight lines, stepped exactly: where no edge begins or ends, two
// edges whose positions lie more than two grid steps apart, the same way round, at the top of a stretch of
// rows and at the top of the row below it lie more than two apart at every row between, and then their
// positions rounded to the grid differ at every row, the same way round. So where every two edges next to
// each other in order of x are so, or are upright at one x (as the limit box's sides make of the parts
// beside it, and as a ghost piece's edges stand), every row of the stretch keeps the order, and the row by
// row check would find that for each. Elsewhere, as where an edge comes to a side of the box before it is
// folded onto it, the rows are checked one by one.

#include <algorithm>

#include "converter.h"

namespace drawing {

namespace {

// How far apart, in grid steps, two edges must stand at a stretch's ends: two, and a thousandth more for the
// rounding of their positions in floating point, which is far finer.
constexpr double apart = 2.001;

// The shortest stretch worth taking at once: proving one costs about as much as checking one row.
constexpr int shortest = 4;

}  // namespace

bool converter::rowsinorder(std::size_t first, std::size_t next, int r, int bottom) {
  if (r < orderedend_) return true;
  if (r >= uncheckedfrom_) {
    const int end = stretchend(first, next, r, bottom);
    for (int length = end - r; length >= shortest; length /= 2) {
      if (stretchinorder(first, next, r, r + length)) {
        orderedend_ = r + length;
        return true;
      }
    }
    // Where even a short stretch does not hold, the trouble lies in its first rows, so those are checked
    // one by one before another stretch is tried.
    uncheckedfrom_ = std::min(end, r + shortest);
  }
  return piecesinorder(first, next, r);
}

int converter::stretchend(std::size_t first, std::size_t next, int r, int bottom) const {
  int end = bottom;
  if (next < s_.pieces.size()) end = std::min(end, s_.pieces[next].top);
  const int gy = r * gridy;
  for (std::size_t k = first; k < next; ++k) {
    const piece& p = s_.pieces[k];
    // An edge that begins or ends inside a row makes it sampled; one at a row's top changes the row's list.
    if (p.next < p.end) end = std::min(end, s_.edges[static_cast<std::size_t>(p.next)].ytop / gridy);
    for (int j = 0; j < p.nactive; ++j) end = std::min(end, (gy + p.active[j]->heightleft) / gridy);
  }
  return end;
}

bool converter::stretchinorder(std::size_t first, std::size_t next, int r, int end) {
  std::vector<stretchedge>& list = s_.stretch;
  std::size_t n = 0;
  for (std::size_t k = first; k < next; ++k) n += static_cast<std::size_t>(s_.pieces[k].nactive);
  // Room for the box's two sides too.
  if (list.size() < n + 2) list.resize(n + 2);
  const int down = (end - r) * gridy;
  std::size_t i = 0;
  for (std::size_t k = first; k < next; ++k) {
    const piece& p = s_.pieces[k];
    for (int j = 0; j < p.nactive; ++j) {
      const edge& e = *p.active[j];
      if (e.dy == 0) {
        const double x = e.x.quo;
        list[i++] = {x, x, true};
        continue;
      }
      const double dy = static_cast<double>(e.dy);
      const double x = e.x.quo + static_cast<double>(e.x.rem) / dy;
      const double step = e.dxdy.quo + static_cast<double>(e.dxdy.rem) / dy;
      list[i++] = {x, x + down * step, false};
    }
  }
  const auto from = list.begin();
  auto to = from + static_cast<std::ptrdiff_t>(n);
  auto before = [](const stretchedge& a, const stretchedge& b) { return a.top < b.top; };
  // The pieces come along the segment, so the list is nearly always in order already, or in reverse.
  if (!std::is_sorted(from, to, before)) {
    std::reverse(from, to);
    if (!std::is_sorted(from, to, before)) std::sort(from, to, before);
  }
  // The ghost pieces' edges stand on the box's sides, wherever they begin and end.
  if (!s_.ghosts.empty()) {
    for (const fixed side : {limit_.x0, limit_.x1}) {
      const stretchedge upright{static_cast<double>(side), static_cast<double>(side), true};
      const auto at = std::upper_bound(from, to, upright, before);
      std::copy_backward(at, to, to + 1);
      *at = upright;
      ++to;
    }
  }
  for (auto b = from + 1; b < to; ++b) {
    const stretchedge& a = *(b - 1);
    if (a.upright && b->upright && a.top == b->top) continue;
    if (!(b->top - a.top > apart && b->foot - a.foot > apart)) return false;
  }
  return true;
}

}  // namespace drawing
