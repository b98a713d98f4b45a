// The long-stroke converter's rows of a stroke of one piece.
//
// Such a stroke is a parallelogram, and its rows in one exact step depend only on where its two sides stand
// at each row's top and bottom, rounded to the fixed-point grid. A nearly upright side, as in a plot of
// noise over many points, stands at one grid position for many rows on end, so those rows have the same
// cells: their coverage is worked out once and blended into each of them.

#include <cstring>

#include "kernels.h"
#include "kernelsfour.h"
#include "longedges.h"

namespace drawing {

namespace {

// The most columns that a run of like rows is painted in from cells of its own: four groups of four pixels,
// enough for a nearly upright stroke 12 pixels wide.
constexpr int runcolumns = 16;

// The alphas of the groups of four pixels from column lo in one whole row of a piece whose two sides are
// apart, from their positions at the row's top (top0, top1) and bottom (foot0, foot1), where the row spans
// at most columns columns from lo: its cells are summed on the stack. Past the row's last column the
// coverage is back to none, so the pixels there get alpha 0, which leaves them as they are.
template <int columns>
[[gnu::always_inline]] inline void rowalphas(const longedge& e0, const longedge& e1, quorem top0,
                                             quorem foot0, quorem top1, quorem foot1, int sign, int lo,
                                             int groups, __m128i* alpha) {
  alignas(16) cell w[columns] = {};
  auto none = [](int, int) {};
  auto add = [&](int ix, cell v) { w[ix - lo] += v; };
  edgearea(e0, top0, foot0, sign, none, add);
  edgearea(e1, top1, foot1, -sign, none, add);
  __m128i carry = _mm_setzero_si128();
  for (int g = 0; g < groups; ++g) alpha[g] = alphafour(coveragefour(w + 4 * g, carry));
}

}  // namespace

// One whole row of a piece whose two sides are apart (see apart), from their positions at the row's top
// (top0, top1) and bottom (foot0, foot1), where the row spans at most thincolumns columns inside the
// stroke's extent, all of their groups of four within the bitmap: the cells of those few columns are kept
// on the stack and painted straight from there, with nothing marked in the row's own. False, having done
// nothing, for any other row.
[[gnu::always_inline]] inline bool converter::thinrow(const longedge& e0, const longedge& e1, quorem top0,
                                                      quorem foot0, quorem top1, quorem foot1, int sign,
                                                      unsigned char* row) {
  const int lo = std::min({top0.quo, foot0.quo, top1.quo, foot1.quo}) >> fracbits;
  const int hi = std::max({top0.quo, foot0.quo, top1.quo, foot1.quo}) >> fracbits;
  const int groups = (hi - lo) / 4 + 1;
  if (lo < xmin_ || hi >= xmax_ || groups > thincolumns / 4 || lo + 4 * groups > columns_) return false;
  // Each group is blended as soon as its alphas are known: gathering them first, as a run of like rows does
  // (see rowalphas), measured a few percent slower on long strokes.
  alignas(16) cell w[thincolumns] = {};
  auto none = [](int, int) {};
  auto add = [&](int ix, cell v) { w[ix - lo] += v; };
  edgearea(e0, top0, foot0, sign, none, add);
  edgearea(e1, top1, foot1, -sign, none, add);
  std::uint32_t* px = reinterpret_cast<std::uint32_t*>(row) + lo;
  const __m128i source = _mm_set1_epi32(static_cast<int>(s_.source));
  __m128i carry = _mm_setzero_si128();
  for (int g = 0; g < groups; ++g, px += 4) {
    const __m128i alpha = alphafour(coveragefour(w + 4 * g, carry));
    blendgroup(reinterpret_cast<__m128i*>(px), alpha, source);
  }
  return true;
}

// The thin rows (see thinrow) from row r on of a piece whose sides e0 and e1 are apart, stand at top0 and
// top1 at the row's top and step by at least a grid step a row, up to the next sampled row (sampled, at most
// end) and the edges' last rows, and up to the first row that is not thin: painted one after another with
// nothing but their own work between them, the pixels of the row longahead further down asked for on the way.
// Returns the rows painted, with top0 and top1 moved to the top of the row after them.
int converter::thinrun(const longedge& e0, const longedge& e1, quorem& top0, quorem& top1, int sign, int r,
                       int sampled, int end, unsigned char* data, int stride) {
  const int rows = std::min({sampled, (e0.ybot + gridy - 1) / gridy, (e1.ybot + gridy - 1) / gridy}) - r;
  const std::ptrdiff_t ahead = static_cast<std::ptrdiff_t>(longahead) * stride;
  // Four rows are taken together where each side touches at most five columns of a row, as it does where it
  // moves by less than four pixels a row (three where it moves by less than two, which is less work), and
  // the row spans at most eight, as it does where the distance between the sides and a row's step come to
  // less than seven (with a grid step to spare for the carries of their remainders): elsewhere nearly every
  // four would be refused. The two sides of a pair that is apart have one step and one divisor.
  const int step = std::abs(e0.dxdyfull.quo);
  const int spread = std::abs(top1.quo - top0.quo) + step;
  const int span = !fourrows() || e0.ey >= fourmaxey || spread >= 7 * gridx - 1 ? 0
                   : step < 2 * gridx                                           ? 3
                   : step < 4 * gridx                                           ? 5
                                                                                : 0;
  int k = 0;
  int alone = 0;  // rows still to be painted one by one before four are tried again
  while (k < rows) {
    if (span != 0 && alone == 0 && rows - k >= 4) {
      k += span == 3 ? thinfour<3>(e0, top0, top1, sign, r + k, rows - k, end, data, stride)
                     : thinfour<5>(e0, top0, top1, sign, r + k, rows - k, end, data, stride);
      // Four that do not qualify lie near the bitmap's sides or are wide, as their neighbours will be.
      alone = 4;
    }
    if (k == rows) break;
    if (alone > 0) --alone;
    // A row on its own: one of the last few, or one of four that did not qualify together.
    unsigned char* row = data + static_cast<std::ptrdiff_t>(r + k) * stride;
    const quorem foot0 = stepped(e0, top0, e0.dxdyfull);
    const quorem foot1 = stepped(e1, top1, e1.dxdyfull);
    if (!thinrow(e0, e1, top0, foot0, top1, foot1, sign, row)) break;
    top0 = foot0;
    top1 = foot1;
    if (r + k + longahead < end) {
      const int col = std::clamp((top0.quo + (longahead - 1) * e0.dxdyfull.quo) >> fracbits, 0, columns_ - 1);
      __builtin_prefetch(row + ahead + 4 * col, 1);
    }
    ++k;
  }
  return k;
}

// How many rows from row r on, up to end and at most the edges' last rows, are in one exact step with the
// sides e0 and e1 at the grid positions where they stand at the top of row r (top0, top1), at the top and
// bottom of every one of them: rows with the same cells.
int converter::likerows(const longedge& e0, const longedge& e1, quorem top0, quorem top1, int r, int end) {
  int rows = std::min({end, (e0.ybot + gridy - 1) / gridy, (e1.ybot + gridy - 1) / gridy}) - r;
  rows = std::min({rows, steadyrows(e0, top0), steadyrows(e1, top1)});
  if (rows <= 1) return rows;
  // A sampled row ends the run.
  const unsigned char* marks = s_.sampled.data() + r;
  const void* mark = std::memchr(marks + 1, 1, static_cast<std::size_t>(rows - 1));
  return mark == nullptr ? rows : static_cast<int>(static_cast<const unsigned char*>(mark) - marks);
}

// The like rows (see likerows) from row r of a piece whose sides are apart, from the sides' positions at the
// top (top0, top1) and bottom (foot0, foot1) of row r, where they span at most runcolumns columns inside the
// stroke's extent, all of their groups of four within the bitmap and the run more than one row: their
// coverage is worked out once, from cells on the stack, and blended into every row of the run, the pixels
// of rows up to longahead past each row being asked for on the way down to end. Returns the rows painted;
// 0, having done nothing, where the rows are not such a run.
int converter::paintrun(const longedge& e0, const longedge& e1, quorem top0, quorem foot0, quorem top1,
                        quorem foot1, int sign, int r, int end, unsigned char* data, int stride) {
  const int lo = std::min(top0.quo, top1.quo) >> fracbits;
  const int hi = std::max(top0.quo, top1.quo) >> fracbits;
  const int groups = (hi - lo) / 4 + 1;
  if (lo < xmin_ || hi >= xmax_ || groups > runcolumns / 4 || lo + 4 * groups > columns_) return 0;
  const int rows = likerows(e0, e1, top0, top1, r, end);
  if (rows <= 1) return 0;
  __m128i alpha[runcolumns / 4];
  rowalphas<runcolumns>(e0, e1, top0, foot0, top1, foot1, sign, lo, groups, alpha);
  const __m128i source = _mm_set1_epi32(static_cast<int>(s_.source));
  unsigned char* row = data + static_cast<std::ptrdiff_t>(r) * stride + 4 * lo;
  // The first and the last pixel of the run's columns, in their cache lines.
  const bool twolines = lo / linepixels != (lo + 4 * groups - 1) / linepixels;
  const std::ptrdiff_t ahead = static_cast<std::ptrdiff_t>(longahead) * stride;
  for (int k = 0; k < rows; ++k, row += stride) {
    if (r + k + longahead < end) {
      __builtin_prefetch(row + ahead, 1);
      if (twolines) __builtin_prefetch(row + ahead + 16 * groups - 4, 1);
    }
    for (int g = 0; g < groups; ++g) blendgroup(reinterpret_cast<__m128i*>(row) + g, alpha[g], source);
  }
  return rows;
}

// The rows from to one before end of a stroke of one piece, as the loop of paintlong paints them, with the
// two sides' positions at the row's top kept from row to row; their positions at the centre of its first
// sub-row, for the order of the two, are found from those where the sides are not apart.
void converter::paintone(longpiece& p, int from, int end, unsigned char* data, int stride) {
  const std::vector<longedge>& edges = s_.longedges;
  from = std::max(from, p.ytop / gridy);
  end = std::min(end, (p.ybot + gridy - 1) / gridy);
  // A band can begin below the piece.
  if (from >= end) return;
  const longedge* e[2] = {nullptr, nullptr};
  quorem top[2];
  // The side's edge at sub-row s, and its position at the top of the row from sub-row row0.
  auto begin = [&](int side, int s, int row0) {
    while (edges[static_cast<std::size_t>(p.edge[side])].ybot <= s && p.edge[side] + 1 < p.end[side])
      ++p.edge[side];
    e[side] = &edges[static_cast<std::size_t>(p.edge[side])];
    top[side] = rowtop(*e[side], longx(*e[side], row0));
  };
  for (int side = 0; side < 2; ++side) begin(side, std::max(p.ytop, from * gridy), from * gridy);
  int sign = 1;
  bool parallel = apart(*e[0], *e[1], top[0], top[1], sign);
  // The first rows' pixels are asked for at once, as the loop asks for each later row's well ahead.
  for (int r = from; r < std::min(end, from + longahead); ++r) {
    unsigned char* pixels = data + static_cast<std::ptrdiff_t>(r) * stride;
    int col[2];
    for (int side = 0; side < 2; ++side)
      col[side] =
          std::clamp((top[side].quo + (r - from) * e[side]->dxdyfull.quo) >> fracbits, 0, columns_ - 1);
    __builtin_prefetch(pixels + 4 * col[0], 1);
    if (col[0] / linepixels != col[1] / linepixels) __builtin_prefetch(pixels + 4 * col[1], 1);
  }
  int marked = -1;  // the first sampled row from the one where it was last looked for, or end
  for (int r = from; r < end; ++r) {
    const int row0 = r * gridy;
    const int s = std::max(p.ytop, row0);
    if (e[0]->ybot <= s || e[1]->ybot <= s) {
      for (int side = 0; side < 2; ++side) {
        if (e[side]->ybot <= s) begin(side, s, row0);
      }
      parallel = apart(*e[0], *e[1], top[0], top[1], sign);
    }
    const longedge& e0 = *e[0];
    const longedge& e1 = *e[1];
    const quorem foot0 = stepped(e0, top[0], e0.dxdyfull);
    const quorem foot1 = stepped(e1, top[1], e1.dxdyfull);
    unsigned char* pixels = data + static_cast<std::ptrdiff_t>(r) * stride;
    const bool sampled = s_.sampled[static_cast<std::size_t>(r)] != 0;
    // Only sides that move by less than a grid step a row stand still for rows on end; the two sides of a
    // parallel pair step alike.
    if (!sampled && parallel && e0.dxdyfull.quo == 0) {
      const int rows = paintrun(e0, e1, top[0], foot0, top[1], foot1, sign, r, end, data, stride);
      if (rows > 0) {
        // Through the run only the remainders moved, and they stayed within their divisors.
        top[0].rem += rows * e0.dxdyfull.rem;
        top[1].rem += rows * e1.dxdyfull.rem;
        r += rows - 1;
        continue;
      }
    }
    bool thin = true;  // whether the row may be thin, until thinrun finds it is not
    if (!sampled && parallel && e0.dxdyfull.quo != 0) {
      // Rows that are not thin can come between runs one after another, so the next sampled row is looked
      // for only once the last one found is passed.
      if (marked < r) {
        const unsigned char* marks = s_.sampled.data() + r;
        const void* mark = std::memchr(marks, 1, static_cast<std::size_t>(end - r));
        marked =
            mark == nullptr ? end : r + static_cast<int>(static_cast<const unsigned char*>(mark) - marks);
      }
      const int rows = thinrun(e0, e1, top[0], top[1], sign, r, marked, end, data, stride);
      if (rows > 0) {
        r += rows - 1;
        continue;
      }
      thin = false;
    }
    if (!sampled && parallel && thin && thinrow(e0, e1, top[0], foot0, top[1], foot1, sign, pixels)) {
      // Painted already.
    } else if (!sampled && parallel) {
      longarea(e0, top[0], foot0, sign);
      longarea(e1, top[1], foot1, -sign);
    } else {
      const quorem x0 = rowcentre(e0, top[0]);
      const quorem x1 = rowcentre(e1, top[1]);
      const int now0 = rounded(e0, x0);
      const int now1 = rounded(e1, x1);
      const int then0 = rounded(e0, stepped(e0, x0, e0.dxdyfull));
      const int then1 = rounded(e1, stepped(e1, x1, e1.dxdyfull));
      if (!sampled && (now0 <= now1 ? then0 <= then1 : then1 <= then0)) {
        const int rowsign = now0 <= now1 ? 1 : -1;
        longarea(e0, top[0], foot0, rowsign);
        longarea(e1, top[1], foot1, -rowsign);
      } else {
        longsampled(p, r);
      }
    }
    top[0] = foot0;
    top[1] = foot1;
    // A long stroke's rows are rarely in the cache, and each is a page of its own: ask for the pixels of a
    // row well ahead, where the stroke's first side will be then, while this one is painted.
    if (r + longahead < end) {
      const int col =
          std::clamp((top[0].quo + (longahead - 1) * e0.dxdyfull.quo) >> fracbits, 0, columns_ - 1);
      __builtin_prefetch(data + static_cast<std::ptrdiff_t>(r + longahead) * stride + 4 * col, 1);
    }
    if (lo_ <= hi_) blitnarrow(pixels);
  }
}

}  // namespace drawing
