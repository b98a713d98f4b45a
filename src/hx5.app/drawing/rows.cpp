// The row cells, coverage and blending that both converters paint with.

#include "converter.h"

#include "kernels.h"

namespace drawing {

// The pen's share of a pixel blended at alpha a, both halves as mul8x2 leaves them, for every a: a record's
// strokes blend thousands of pixels with one colour.
void setsource(scratch& sc, std::uint32_t pixel) {
  if (pixel == sc.source && sc.sourceready) return;
  sc.source = pixel;
  sc.sourceready = true;
  for (std::uint32_t a = 0; a < 256; ++a) {
    sc.sourcelow[a] = mul8x2(pixel, a);
    sc.sourcehigh[a] = mul8x2(pixel >> 8, a);
  }
}

namespace {

// Lerps each byte of dst towards the pen's colour by a/255, rounding as the library's span renderer does.
[[gnu::always_inline]] inline std::uint32_t blend(const scratch& sc, std::uint32_t a, std::uint32_t dst) {
  const std::uint32_t na = 255u - a;
  return add8x2(sc.sourcelow[a], mul8x2(dst, na)) | add8x2(sc.sourcehigh[a], mul8x2(dst >> 8, na)) << 8;
}

}  // namespace

bool staysinorder(std::vector<rowedge>& order) {
  // Where the list is in order of x and the edges at each x stand at one x a row on too, as the edges that
  // the limit box folds onto its sides do, their places among themselves cannot matter: the order holds when
  // each x's edges come no further left a row on than those of the x before. A row's edges are nearly
  // always so, and this needs no sorting.
  const std::size_t n = order.size();
  int prev = INT32_MIN;  // the edges' x a row on, greatest over the x's passed
  std::size_t i = 0;
  while (i < n) {
    const int now = order[i].now;
    int lo = order[i].then;
    int hi = lo;
    std::size_t j = i + 1;
    for (; j < n && order[j].now == now; ++j) {
      lo = std::min(lo, order[j].then);
      hi = std::max(hi, order[j].then);
    }
    // Sorting keeps these edges behind those passed, so an edge that falls behind them fails in any case.
    if (lo < prev) return false;
    if (lo != hi || (j < n && order[j].now < now)) break;
    prev = hi;
    i = j;
  }
  if (i == n) return true;
  auto before = [](const rowedge& a, const rowedge& b) {
    return a.now != b.now ? a.now < b.now : a.seq < b.seq;
  };
  // A wide stroke's row meets a hundred pieces or more, which come along the segment and so usually in order
  // of x already, or in reverse with no two at equal x; either needs no sorting.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    const bool reversed =
        std::adjacent_find(order.begin(), order.end(),
                           [](const rowedge& a, const rowedge& b) { return a.now <= b.now; }) == order.end();
    if (reversed) {
      std::reverse(order.begin(), order.end());
    } else {
      // Out of order, the list is most often in order but for a few runs of edges at one x, on the limit
      // box's sides, whose pieces are listed along the segment and not in the order that breaks their ties;
      // an insertion sort mends that in about one pass. Past a few passes' moves it leaves the rest to a
      // full sort.
      std::size_t moves = 0;
      const std::size_t most = 4 * order.size();
      std::size_t k = 1;
      for (; k < order.size() && moves <= most; ++k) {
        const rowedge e = order[k];
        std::size_t j = k;
        for (; j > 0 && before(e, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = e;
        moves += k - j;
      }
      if (k < order.size()) std::sort(order.begin(), order.end(), before);
    }
  }
  int prevx = INT32_MIN;
  for (const rowedge& e : order) {
    if (e.then < prevx) return false;
    prevx = e.then;
  }
  return true;
}

// The part of rowarea for an edge that crosses columns within the row: x1 and x2 at the row's top and
// bottom.
[[gnu::noinline]] void converter::rowcross(quorem x1, quorem x2, std::int64_t dy, int sign) {
  int ix1 = x1.quo >> fracbits, fx1 = x1.quo & (gridx - 1);
  int ix2 = x2.quo >> fracbits, fx2 = x2.quo & (gridx - 1);
  touch(std::min(ix1, ix2), std::max(ix1, ix2));
  if (ix2 < ix1) {
    std::swap(ix1, ix2);
    std::swap(fx1, fx2);
    std::swap(x1, x2);
  }
  // The heights, in sub-rows and exact, at which the edge crosses each column boundary.
  const std::int64_t dx = (x2.quo - x1.quo) * dy + (x2.rem - x1.rem);
  std::int64_t t = (ix1 + 1) * std::int64_t{gridx} * dy;
  t -= x1.quo * dy + x1.rem;
  t *= gridy;
  // The edges of a wide stroke's segment are nearly all parallel, so the divisor is nearly always the last
  // one, whose reciprocal and whole-column step are kept.
  divisor& dv = divisor_;
  if (dx != dv.d || dy != dv.dy) dv = {dx, dy, 1.0 / static_cast<double>(dx), false, {}};
  quorem y = dv.quotient(t);
  at(ix1) += share(sign * y.quo * (gridx + fx1), sign * y.quo);
  int ylast = y.quo;
  if (ix1 + 1 < ix2) {
    if (!dv.stepready) {
      const std::int64_t full = std::int64_t{gridy} * gridx * dy;
      dv.step = {static_cast<std::int32_t>(full / dx), full % dx};
      dv.stepready = true;
    }
    const quorem step = dv.step;
    for (int ix = ix1 + 1; ix != ix2; ++ix) {
      y.quo += step.quo;
      y.rem += step.rem;
      if (y.rem >= dx) {
        ++y.quo;
        y.rem -= dx;
      }
      at(ix) += share(sign * (y.quo - ylast) * gridx, sign * (y.quo - ylast));
      ylast = y.quo;
    }
  }
  at(ix2) += share(sign * (gridy - ylast) * fx2, sign * (gridy - ylast));
}

// Paints columns first to last of one row from its coverage and empties it, four pixels at a time where the
// row has them; the coverage past last is empty, so the pixels of a group past last stay as they are. A null
// row lies above the band written: its coverage is only emptied.
[[gnu::noinline]] void converter::blitcoverage(unsigned char* row, int first, int last) {
  if (row == nullptr) {
    if (first <= last)
      std::fill(s_.coverage.begin() + (first - xmin_), s_.coverage.begin() + (last - xmin_ + 1), 0);
    lo_ = 1 << 30;
    hi_ = -(1 << 30);
    return;
  }
  std::uint32_t* px = reinterpret_cast<std::uint32_t*>(row);
  int* coverage = s_.coverage.data() + (first - xmin_);
  const __m128i source = _mm_set1_epi32(static_cast<int>(s_.source));
  const __m128i zero = _mm_setzero_si128();
  const __m128i most = _mm_set1_epi16(255);
  int c = first;
  for (; c <= last && c + 3 < columns_; c += 4, coverage += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coverage));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coverage), zero);
    // alphaof in each lane, then kept within 0..255 as the scalar loop below keeps it.
    const __m128i alpha = alphafour(v);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(alpha, zero)) == 0xffff) continue;
    __m128i* q = reinterpret_cast<__m128i*>(px + c);
    // Four pixels covered in full take the pen's colour, as blending them would give: the inside of a
    // wide stroke is nearly all such pixels.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(alpha, most)) == 0xffff) {
      _mm_storeu_si128(q, source);
      continue;
    }
    _mm_storeu_si128(q, blendfour(_mm_loadu_si128(q), alpha, source));
  }
  for (; c <= last; ++c, ++coverage) {
    const int a = alphaof(*coverage);
    *coverage = 0;
    if (a <= 0) continue;
    std::uint32_t& q = px[c];
    q = a >= 255 ? s_.source : blend(s_, static_cast<unsigned>(a), q);
  }
  lo_ = 1 << 30;
  hi_ = -(1 << 30);
}

// Paints one row from its cells and empties them; a null row only empties them. The columns left of the
// painted ones share the cell before the first, those right of them the cell after the last, so the cells
// from first to last are consecutive. Groups of four pixels are painted straight from their cells, as
// blitnarrow paints them, and the last few one by one.
[[gnu::noinline]] void converter::blit(unsigned char* row) {
  const int first = std::max(lo_, xmin_ - 1);
  const int last = std::min(hi_, xmax_);
  lo_ = 1 << 30;
  hi_ = -(1 << 30);
  if (first > last) {
    cells_[0] = 0;
    cells_[xmax_ - xmin_ + 1] = 0;
    return;
  }
  cell* c = cells_ + (first - xmin_ + 1);
  if (row == nullptr) {
    std::fill(c, c + (last - first + 1), 0);
    return;
  }
  int cover = 0;
  int x = first;
  if (x < xmin_) {
    cover = heightof(*c) * gridx * 2;
    *c++ = 0;
    ++x;
  }
  const int end = std::min(last, xmax_ - 1);
  std::uint32_t* px = reinterpret_cast<std::uint32_t*>(row);
  const __m128i source = _mm_set1_epi32(static_cast<int>(s_.source));
  // The heights carried along the row, in every lane, as coveragefour carries them.
  __m128i carry = _mm_set1_epi32(cover >> (fracbits + 1));
  const __m128i zero = _mm_setzero_si128();
  for (; x + 3 <= end; x += 4, c += 4) {
    const __m128i alpha = alphafour(coveragefour(c, carry));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 2), zero);
    blendgroup(reinterpret_cast<__m128i*>(px + x), alpha, source);
  }
  cover = _mm_cvtsi128_si32(carry) << (fracbits + 1);
  for (; x <= end; ++x, ++c) {
    cover += heightof(*c) * gridx * 2;
    const int a = alphaof(cover - areaof(*c));
    *c = 0;
    if (a <= 0) continue;
    std::uint32_t& q = px[x];
    q = a >= 255 ? s_.source : blend(s_, static_cast<unsigned>(a), q);
  }
  if (x <= last) *c = 0;
}

}  // namespace drawing
