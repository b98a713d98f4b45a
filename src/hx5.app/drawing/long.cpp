// The long-stroke converter.
//
// A segment too long for the direct converter is still, piece by piece, a parallelogram, and across a long
// run of rows each of its sides is one edge, and the row's span between them a few pixels. So this
// converter keeps no edge list either: it steps both sides' positions from row to row in exact arithmetic,
// finds them in closed form where an edge begins, and takes each row in one exact step unless the library
// samples it. Where a solid stroke reaches past the limit box, its edges are clipped as the general converter
// clips them, and each side becomes a chain of the parts that its edges leave, one after another down the
// piece.

#include "kernels.h"
#include "longedges.h"

namespace drawing {

namespace {

// The most parts that one side of a piece can be clipped into: two edges, each in up to three parts.
constexpr int longparts = 6;

// The most groups of four pixels that blitnarrow paints a row in.
constexpr int narrowgroups = 4;

// Whether the piece has a part in the pixel row from sub-row row0.
bool meets(const longpiece& p, int row0) {
  return p.ytop < row0 + gridy && p.ybot > row0;
}

}  // namespace

// Whether the edges of the pieces that row r meets keep their order over it, each piece's two and, where
// the row meets more than one, all of them in one list, as directinorder checks. Leaves each piece's
// positions at the row's first sub-row in x.
bool converter::longinorder(std::span<longpiece> pieces, int r) {
  const int s = r * gridy;
  int meeting = 0;
  for (longpiece& p : pieces) {
    if (!meets(p, s)) continue;
    ++meeting;
    int now[2];
    int then[2];
    for (int side = 0; side < 2; ++side) {
      const longedge& e = s_.longedges[static_cast<std::size_t>(p.edge[side])];
      if (p.xrow[side] != r) {
        p.x[side] = longx(e, s);
        p.xrow[side] = r;
      }
      now[side] = rounded(e, p.x[side]);
      then[side] = rounded(e, stepped(e, p.x[side], e.dxdyfull));
    }
    if (now[0] <= now[1] ? then[0] > then[1] : then[1] > then[0]) return false;
  }
  if (meeting <= 1) return true;
  std::vector<rowedge>& order = s_.order;
  order.clear();
  for (const longpiece& p : pieces) {
    if (!meets(p, s)) continue;
    const longedge& e0 = s_.longedges[static_cast<std::size_t>(p.edge[0])];
    const longedge& e1 = s_.longedges[static_cast<std::size_t>(p.edge[1])];
    const int now0 = rounded(e0, p.x[0]);
    const int now1 = rounded(e1, p.x[1]);
    const int then0 = rounded(e0, stepped(e0, p.x[0], e0.dxdyfull));
    const int then1 = rounded(e1, stepped(e1, p.x[1], e1.dxdyfull));
    const bool zerofirst = now0 <= now1;
    const int seq = static_cast<int>(order.size());
    order.push_back({zerofirst ? now0 : now1, seq, zerofirst ? then0 : then1, 0});
    order.push_back({zerofirst ? now1 : now0, seq + 1, zerofirst ? then1 : then0, 0});
  }
  return staysinorder(order);
}

// One row of the piece in one exact step: the area left of each side's edge, the left one adding, the right
// one taking away. Its positions move on to the next row.
void converter::longfull(longpiece& p, int r) {
  const longedge& e0 = s_.longedges[static_cast<std::size_t>(p.edge[0])];
  const longedge& e1 = s_.longedges[static_cast<std::size_t>(p.edge[1])];
  const quorem next0 = stepped(e0, p.x[0], e0.dxdyfull);
  const quorem next1 = stepped(e1, p.x[1], e1.dxdyfull);
  const int sign = rounded(e0, p.x[0]) <= rounded(e1, p.x[1]) ? 1 : -1;
  longarea(e0, rowtop(e0, p.x[0]), rowtop(e0, next0), sign);
  longarea(e1, rowtop(e1, p.x[1]), rowtop(e1, next1), -sign);
  p.x[0] = next0;
  p.x[1] = next1;
  p.xrow[0] = p.xrow[1] = r + 1;
}

// Paints one row from its cells and empties them, as blit does, straight from the cells in groups of four
// pixels, where the row touches at most narrowgroups groups, all of their columns within the bitmap and the
// touched ones within the stroke's extent: most rows of a long thin stroke touch a few.
void converter::blitnarrow(unsigned char* row) {
  const int c0 = lo_;
  const int groups = (hi_ - c0) / 4 + 1;
  if (c0 < xmin_ || hi_ >= xmax_ || groups > narrowgroups || c0 + 4 * groups > columns_) {
    blit(row);
    return;
  }
  // Past the last touched column the coverage is back to none, so those pixels, the extent's or not, are
  // blended at alpha 0, which leaves them as they are; the cells past the extent's, which at() never
  // touches, are empty, as all cells are between rows.
  cell* c = cells_ + (c0 - xmin_ + 1);
  std::uint32_t* px = reinterpret_cast<std::uint32_t*>(row) + c0;
  const __m128i source = _mm_set1_epi32(static_cast<int>(s_.source));
  int cover = 0;
  for (int g = 0; g < groups; ++g, c += 4, px += 4) {
    // The coverages go into the vector from registers: stored and loaded back as one vector, they would wait
    // for the stores to leave the store buffer.
    auto coverage = [&](int k) {
      const cell v = c[k];
      cover += heightof(v) * gridx * 2;
      return _mm_cvtsi32_si128(cover - areaof(v));
    };
    const __m128i v0 = coverage(0);
    const __m128i v1 = coverage(1);
    const __m128i v2 = coverage(2);
    const __m128i v3 = coverage(3);
    c[0] = c[1] = c[2] = c[3] = 0;
    const __m128i alpha =
        alphafour(_mm_unpacklo_epi64(_mm_unpacklo_epi32(v0, v1), _mm_unpacklo_epi32(v2, v3)));
    blendgroup(reinterpret_cast<__m128i*>(px), alpha, source);
  }
  lo_ = 1 << 30;
  hi_ = -(1 << 30);
}

[[gnu::noinline]] bool converter::paintlong(const std::vector<fpoint>& ends, fpoint off, unsigned char* data,
                                            int stride) {
  const std::size_t n = ends.size() / 2;
  auto corners = [&](std::size_t i, fpoint c[4]) { piececorners(ends[2 * i], ends[2 * i + 1], off, c); };
  fpoint c[4];
  // Clipped pieces of a dashed stroke can lie beside the box in their thousands, which the general converter
  // keeps as ghosts; and where the box folds edges of several pieces onto one of its sides, the order of
  // those at equal x is the general converter's to keep.
  if (n > 1) {
    for (std::size_t i = 0; i < n; ++i) {
      corners(i, c);
      for (const fpoint& k : c) {
        if (!contains(limit_, k)) return false;
      }
    }
  }

  // Each piece's sides, as chains of the parts that clipping leaves of its edges, and the extent that
  // addline finds from them. Nothing is marked or kept in the converter until every piece is known to have
  // the shape this converter needs.
  std::vector<longpiece>& pieces = s_.longs;
  std::vector<longedge>& edges = s_.longedges;
  pieces.clear();
  edges.clear();
  extent ext;
  // The last two edges set up, in parts or in edges. A piece's two long sides lie on parallel lines, as do
  // its two ends, and pieces one after another along the segment often have sides of the same extent: an
  // edge like one of these takes its divisions from it.
  const longedge* recent[2] = {nullptr, nullptr};
  int older = 0;  // the one to be replaced next
  longedge parts[2][longparts];
  for (std::size_t i = 0; i < n; ++i) {
    corners(i, c);
    int nparts[2] = {0, 0};
    bool toomany = false;
    for (int k = 0; k < 4; ++k) {
      clip(c[k], c[(k + 1) % 4], [&](int, fpoint a, fpoint b, fixed top, fixed bottom, int dir) {
        ext.add(a, b, top, bottom);
        const int ytop = std::max(togrid(top), 0);
        const int ybot = std::min(togrid(bottom), rows_ * gridy);
        if (ybot <= ytop) return;
        // The outline runs down side 0 and up side 1.
        const int side = dir > 0 ? 0 : 1;
        if (nparts[side] == longparts) {
          toomany = true;
          return;
        }
        longedge& e = parts[side][nparts[side]++];
        longline(e, a, b, ytop, ybot, recent);
        recent[older] = &e;
        older ^= 1;
      });
    }
    if (toomany) return false;
    if (nparts[0] == 0 && nparts[1] == 0) continue;
    longpiece p{};
    for (int side = 0; side < 2; ++side) {
      longedge* chain = parts[side];
      const int m = nparts[side];
      // Nearly every side is two edges, which need no sort.
      if (m == 2) {
        if (chain[1].ytop < chain[0].ytop) std::swap(chain[0], chain[1]);
      } else {
        std::sort(chain, chain + m, [](const longedge& a, const longedge& b) { return a.ytop < b.ytop; });
      }
      for (int k = 1; k < m; ++k) {
        if (chain[k].ytop != chain[k - 1].ybot) return false;
      }
      p.edge[side] = static_cast<int>(edges.size());
      edges.insert(edges.end(), chain, chain + m);
      p.end[side] = static_cast<int>(edges.size());
    }
    // The next piece's parts go where this one's were.
    recent[0] = edges.empty() ? nullptr : &edges.back();
    recent[1] = edges.size() < 2 ? nullptr : &edges[edges.size() - 2];
    if (nparts[0] == 0 || nparts[1] == 0) return false;
    p.ytop = edges[static_cast<std::size_t>(p.edge[0])].ytop;
    p.ybot = edges[static_cast<std::size_t>(p.end[0] - 1)].ybot;
    if (p.ytop != edges[static_cast<std::size_t>(p.edge[1])].ytop ||
        p.ybot != edges[static_cast<std::size_t>(p.end[1] - 1)].ybot)
      return false;
    p.xrow[0] = p.xrow[1] = -1;
    pieces.push_back(p);
  }
  if (ext.left > ext.right) return true;
  for (const longedge& e : edges) {
    marksampled(e.ytop);
    marksampled(e.ybot);
  }
  // By first row, in the order added where equal, or in reverse where the pieces come upwards, as the general
  // converter takes them.
  if (!pieces.empty() && pieces.front().ytop / gridy > pieces.back().ytop / gridy)
    std::reverse(pieces.begin(), pieces.end());
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    for (std::size_t j = k; j > 0 && pieces[j - 1].ytop / gridy > pieces[j].ytop / gridy; --j)
      std::swap(pieces[j - 1], pieces[j]);
  }

  xmin_ = std::max(ext.left >> fracbits, 0);
  xmax_ = std::min((ext.right + gridx - 1) >> fracbits, columns_);
  const int top = std::max(ext.top >> fracbits, 0);
  const int bottom = std::min({(ext.bottom + gridx - 1) >> fracbits, rows_, bandend_});
  cells_ = s_.cells.data();
  if (xmin_ >= xmax_) {
    clearmarks();
    return true;
  }
  // Every row is worked out afresh from the positions in closed form, so the rows above the band are passed
  // over, not converted.
  if (pieces.size() == 1) {
    paintone(pieces.front(), std::max(top, bandtop_), bottom, data, stride);
    clearmarks();
    return true;
  }
  std::size_t first = 0;  // pieces before it are done
  std::size_t next = 0;   // pieces from it on have not begun
  for (int r = std::max(top, bandtop_); r < bottom; ++r) {
    const int row0 = r * gridy;
    while (next < pieces.size() && pieces[next].ytop < row0 + gridy) ++next;
    while (first < next && pieces[first].ybot <= row0) ++first;
    if (first == next) {
      if (next == pieces.size()) break;
      continue;
    }
    const std::span<longpiece> now(pieces.data() + first, next - first);
    // Each side's edge at the row's first sub-row in the piece.
    for (longpiece& p : now) {
      if (!meets(p, row0)) continue;
      const int s = std::max(p.ytop, row0);
      for (int side = 0; side < 2; ++side) {
        while (edges[static_cast<std::size_t>(p.edge[side])].ybot <= s) {
          ++p.edge[side];
          p.xrow[side] = -1;
        }
      }
    }
    const bool full = s_.sampled[static_cast<std::size_t>(r)] == 0 && longinorder(now, r);
    for (longpiece& p : now) {
      if (!meets(p, row0)) continue;
      if (full) {
        longfull(p, r);
      } else {
        longsampled(p, r);
      }
    }
    if (lo_ > hi_) continue;
    // A long stroke's rows are rarely in the cache, and each is a page of its own: ask for the pixels of a
    // row well ahead, where the first piece's side will be then, while this one is painted.
    if (full && r + longahead < bottom) {
      const longpiece& p = now.front();
      const longedge& e = edges[static_cast<std::size_t>(p.edge[0])];
      const int col =
          std::clamp((p.x[0].quo + (longahead - 1) * e.dxdyfull.quo) >> fracbits, 0, columns_ - 1);
      __builtin_prefetch(data + static_cast<std::ptrdiff_t>(r + longahead) * stride + 4 * col, 1);
    }
    blitnarrow(data + static_cast<std::ptrdiff_t>(r) * stride);
  }
  clearmarks();
  return true;
}

}  // namespace drawing
