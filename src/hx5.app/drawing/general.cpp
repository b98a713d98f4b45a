// Stroked polylines, scan-converted straight into the slot's bitmap.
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
//
// This file holds the general converter: the edge lists, the sub-row and whole-row steps, and the painting
// of a stroke row by row.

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

// The exact area coverage of one edge across a whole pixel row; advances it to the next row.
[[gnu::always_inline]] inline void converter::renderedge(edge& e, int sign) {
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

[[gnu::noinline]] bool converter::paint(unsigned char* data, int stride) {
  std::vector<piece>& pieces = s_.pieces;
  if (!s_.ghosts.empty()) countghosts();
  // Only the columns of the polygon's extent, rounded out to whole pixels, are painted: coverage that the
  // sampling puts just outside a corner stays unpainted, as the library's composite of the extent leaves it.
  xmin_ = std::max(extent_.left >> fracbits, 0);
  xmax_ = std::min((extent_.right + gridx - 1) >> fracbits, columns_);
  const int top = std::max(extent_.top >> fracbits, 0);
  // Rows past the band change nothing in it, so the conversion stops at its end.
  const int bottom = std::min({(extent_.bottom + gridx - 1) >> fracbits, rows_, bandend_});
  cells_ = s_.cells.data();
  if (!pieces.empty() && xmin_ < xmax_ && top < bottom) {
    // By first row: the pieces come along the segment, so they are in order already, or in reverse.
    if (fronttop_ > backtop_) std::reverse(pieces.begin(), pieces.end());
    for (std::size_t k = 1; k < pieces.size(); ++k) {
      for (std::size_t j = k; j > 0 && pieces[j - 1].top > pieces[j].top; --j)
        std::swap(pieces[j - 1], pieces[j]);
    }
    s_.seqbase.resize(pieces.size());
    // Rows above the band are not written: where it can, each piece is moved to the band's top at once.
    const bool skipped = bandtop_ > top && skipto(bandtop_);
    // Converting from the top needs the rows above the band as they are with every piece.
    if (passed_ && bandtop_ > top && !skipped) {
      clearmarks();
      return false;
    }
    const int start = skipped ? bandtop_ : top;
    std::size_t first = 0;  // pieces before it are done
    std::size_t next = 0;   // pieces from it on have not begun
    for (int r = start; r < bottom; ++r) {
      const int gy = r * gridy;
      while (next < pieces.size() && pieces[next].top <= r) ++next;
      while (first < next && pieces[first].nactive == 0 && pieces[first].next == pieces[first].end) ++first;
      if (first == next && next == pieces.size()) break;
      bool any = false;
      bool full = s_.sampled[static_cast<std::size_t>(r)] == 0;
      // Where the edges of all the row's pieces are checked together, that covers each piece's own.
      const bool together = next - first > 1 || ghostsin(r);
      for (std::size_t k = first; k < next; ++k) {
        piece& p = pieces[k];
        join(p, gy);
        any |=
            p.nactive > 0 || (p.next < p.end && s_.edges[static_cast<std::size_t>(p.next)].ytop < gy + gridy);
        if (full && !together && !canfullrow(p)) full = false;
      }
      if (!any) continue;
      if (full && together && !rowsinorder(first, next, r, bottom)) full = false;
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
        // is painted, while this one is, when this one is narrow enough for one line to matter. Rows
        // above the band belong to another thread, which asking for them to write would take them from.
        if (r + rowsahead < bottom && r + rowsahead >= bandtop_ && hi_ - lo_ < linepixels) {
          const int c = std::clamp(lo_, 0, columns_ - 1);
          __builtin_prefetch(data + static_cast<std::ptrdiff_t>(r + rowsahead) * stride + 4 * c, 1);
        }
        blit(r < bandtop_ ? nullptr : data + static_cast<std::ptrdiff_t>(r) * stride);
      }
    }
  }
  clearmarks();
  return true;
}

namespace {

// The edge's x at the centre of the sub-row n sub-rows below the one where it stands, as n steps of advance
// leave it; false where the product of the step's remainder and n would not fit in 64 bits.
bool stepped(const edge& e, int n, quorem& x) {
  x = e.x;
  if (e.dy == 0) return true;
  std::int64_t rem;
  if (__builtin_mul_overflow(e.dxdy.rem, std::int64_t{n}, &rem) || __builtin_add_overflow(rem, e.x.rem, &rem))
    return false;
  std::int64_t carry = rem / e.dy;
  rem %= e.dy;
  if (rem < 0) {
    rem += e.dy;
    --carry;
  }
  x = {static_cast<std::int32_t>(e.x.quo + std::int64_t{e.dxdy.quo} * n + carry), rem};
  return true;
}

}  // namespace

// Each piece that begins above the row is brought to its first sub-row as converting the rows above would
// leave it: its edges that end above are passed over, the others stepped down and made active in order of
// x. Stepping is exact, so only the order of edges at equal x depends on the way there: a piece with two
// such edges that are not one line keeps converting from its top (false, having changed nothing).
bool converter::skipto(int row) {
  const int sub = row * gridy;
  s_.skipped.clear();
  std::size_t taken = 0;  // positions of s_.skipped taken by the second pass
  for (int pass = 0; pass < 2; ++pass) {
    for (piece& p : s_.pieces) {
      if (p.top >= row) continue;
      struct moved {
        int cell;
        int index;
      };
      moved now[maxactive];
      int n = 0;
      int k = p.next;
      for (; k < p.end && s_.edges[static_cast<std::size_t>(k)].ytop < sub; ++k) {
        edge& e = s_.edges[static_cast<std::size_t>(k)];
        const int down = sub - e.ytop;
        if (e.heightleft <= down) continue;
        if (n == maxactive) return false;
        // Found in the first pass, kept for the second.
        quorem x;
        if (pass == 0) {
          if (!stepped(e, down, x)) return false;
          s_.skipped.push_back(x);
        } else {
          x = s_.skipped[taken++];
        }
        // In order of x, then as added.
        int at = n++;
        const int rounded = e.dy == 0 ? x.quo : x.quo + static_cast<int>(x.rem >= e.dy / 2);
        for (; at > 0 && now[at - 1].cell > rounded; --at) now[at] = now[at - 1];
        now[at] = {rounded, k};
        if (pass == 1) {
          e.x = x;
          e.cell = rounded;
          e.heightleft -= down;
        }
      }
      if (pass == 0) {
        for (int i = 1; i < n; ++i) {
          if (now[i].cell != now[i - 1].cell) continue;
          const edge& a = s_.edges[static_cast<std::size_t>(now[i - 1].index)];
          const edge& b = s_.edges[static_cast<std::size_t>(now[i].index)];
          // Upright edges at one x, and edges on one line, have stood at equal x since the later one began,
          // which came after the other.
          if (a.dy == 0 && b.dy == 0) continue;
          if (a.ytop != b.ytop || a.dy != b.dy || a.x.quo != b.x.quo || a.x.rem != b.x.rem ||
              a.dxdy.quo != b.dxdy.quo || a.dxdy.rem != b.dxdy.rem)
            return false;
        }
        continue;
      }
      p.next = k;
      p.nactive = n;
      for (int i = 0; i < n; ++i) p.active[i] = &s_.edges[static_cast<std::size_t>(now[i].index)];
    }
  }
  return true;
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
