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
// This file holds the general converter's painting of a stroke row by row: the rows it can take whole,
// in exact area, and the move of every piece to a band's top without converting the rows above it. Its edge
// lists are set up in edgelists.cpp and its sampled rows stepped sub-row by sub-row in sampled.cpp.

#include "converter.h"

namespace drawing {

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

}  // namespace drawing
