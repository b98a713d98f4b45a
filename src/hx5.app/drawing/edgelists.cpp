// The general converter's edge lists: each piece clipped to the limit box and its edges set up, sorted and
// joined to the active list at their first sub-row, a piece passed over that only widens the extent, and the
// marks of the rows that must be sampled.

#include "converter.h"

namespace drawing {

namespace {

// A whole row's step of an edge from its sub-row's, dxdy with remainder over dy (of the sign of its
// quotient), as dividing gridy times the numerator by dy would give it: gridy times the quotient, and the
// quotient and remainder of gridy times the remainder, which is less than gridy times dy, so that a floating
// estimate is within one of its quotient. Every band sets up every edge of a wide stroke again, and a
// division of 64 bits is a good part of that.
quorem rowstep(quorem dxdy, std::int64_t dy) {
  const std::int64_t r = std::int64_t{gridy} * dxdy.rem;
  std::int64_t k = static_cast<std::int64_t>(static_cast<double>(r) / static_cast<double>(dy));
  std::int64_t rem = r - k * dy;
  // Truncated as the division truncates: the remainder of the sign of r, less than dy either way.
  if (r >= 0) {
    if (rem < 0) {
      --k;
      rem += dy;
    } else if (rem >= dy) {
      ++k;
      rem -= dy;
    }
  } else if (rem > 0) {
    ++k;
    rem -= dy;
  } else if (rem <= -dy) {
    --k;
    rem += dy;
  }
  return {static_cast<std::int32_t>(std::int64_t{gridy} * dxdy.quo + k), rem};
}

}  // namespace

void converter::addline(fpoint a, fpoint b, fixed top, fixed bottom, int dir) {
  extent_.add(a, b, top, bottom);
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
      e.dxdyfull = rowstep(e.dxdy, ey);
    } else {
      e.dxdyfull = {0, 0};
    }
    e.cell = e.x.quo + static_cast<int>(e.x.rem >= ey / 2);
    e.dy = ey;
  }
  s_.edges.push_back(e);
}

[[gnu::noinline]] void converter::addpiece(fpoint a, fpoint b, fpoint off) {
  fpoint outline[4];
  piececorners(a, b, off, outline);
  // Each edge clipped once, for the ghost test and for the edges alike: at most three parts an edge.
  clipped lines[12];
  int n = 0;
  for (int k = 0; k < 4; ++k) {
    clip(outline[k], outline[(k + 1) % 4],
         [&](int kind, fpoint p, fpoint q, fixed top, fixed bottom, int dir) {
           lines[n++] = {kind, p, q, top, bottom, dir};
         });
  }
  if (addghost(lines, n)) return;
  const int first = static_cast<int>(s_.edges.size());
  for (int k = 0; k < n; ++k) addline(lines[k].p, lines[k].q, lines[k].top, lines[k].bottom, lines[k].dir);
  const int end = static_cast<int>(s_.edges.size());
  if (first == end) return;
  // The piece's edges in order of their first sub-row, in the order added where equal.
  for (int k = first + 1; k < end; ++k) {
    const edge e = s_.edges[static_cast<std::size_t>(k)];
    int j = k;
    for (; j > first && s_.edges[static_cast<std::size_t>(j - 1)].ytop > e.ytop; --j) {
      s_.edges[static_cast<std::size_t>(j)] = s_.edges[static_cast<std::size_t>(j - 1)];
    }
    s_.edges[static_cast<std::size_t>(j)] = e;
  }
  piece pc;
  pc.end = end;
  pc.next = first;
  pc.top = s_.edges[static_cast<std::size_t>(first)].ytop / gridy;
  pc.order = placepiece(pc.top);
  for (int k = first; k < end; ++k) {
    const edge& e = s_.edges[static_cast<std::size_t>(k)];
    marksampled(e.ytop);
    marksampled(e.ytop + e.heightleft);
  }
  s_.pieces.push_back(pc);
}

// An edge that begins or ends inside a pixel row makes the library sample that row.
void converter::marksampled(int subrow) {
  const int r = subrow / gridy;
  if (subrow % gridy == 0 || r >= rows_) return;
  s_.sampled[static_cast<std::size_t>(r)] = 1;
  markedlo_ = std::min(markedlo_, r);
  markedhi_ = std::max(markedhi_, r);
}

[[gnu::noinline]] void converter::joinnext(piece& p, int sub) {
  while (p.next < p.end && s_.edges[static_cast<std::size_t>(p.next)].ytop == sub) {
    edge* e = &s_.edges[static_cast<std::size_t>(p.next++)];
    if (p.nactive == maxactive) continue;
    int k = p.nactive++;
    while (k > 0 && p.active[k - 1]->cell > e->cell) {
      p.active[k] = p.active[k - 1];
      --k;
    }
    p.active[k] = e;
  }
}

// The piece's edges, clipped as add clips them, widen the extent and give its first row, as addpiece or
// addghost would find them; nothing else of it is kept.
void converter::passpiece(const fpoint c[4]) {
  passed_ = true;
  int ytopmost = INT32_MAX;
  for (int k = 0; k < 4; ++k) {
    clip(c[k], c[(k + 1) % 4], [&](int, fpoint p, fpoint q, fixed top, fixed bottom, int) {
      extent_.add(p, q, top, bottom);
      const int ytop = std::max(togrid(top), 0);
      const int ybot = std::min(togrid(bottom), rows_ * gridy);
      if (ybot > ytop) ytopmost = std::min(ytopmost, ytop);
    });
  }
  if (ytopmost != INT32_MAX) placepiece(ytopmost / gridy);
}

void converter::clearmarks() {
  if (markedlo_ <= markedhi_)
    std::fill(s_.sampled.begin() + markedlo_, s_.sampled.begin() + markedhi_ + 1, 0);
  markedlo_ = 1 << 30;
  markedhi_ = -1;
  for (std::vector<int>& counts : s_.ghostrows) {
    for (int r = ghostlo_; r <= ghosthi_; ++r) counts[static_cast<std::size_t>(r)] = 0;
  }
  ghostlo_ = 1 << 30;
  ghosthi_ = -1;
  ghostrows_ = false;
}

}  // namespace drawing
