// The long-stroke converter's kernels that take four pixel rows at once, in AVX2 vectors, each with a scalar
// twin that computes the same lanes one at a time (the twins are not used in drawing; a test holds the
// kernels to them). Not every x86-64 processor has AVX2, so each kernel is compiled for it on its own
// (gnu::target) and called only from code compiled so, which runs only where fourrows() says so.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "kernels.h"
#include "longedges.h"

namespace drawing {

// Whether the four-row kernels are used: where the processor has AVX2, unless HX5_SCALAR is set (to
// anything), which keeps every stroke on the paths that need SSE2 alone. Decided once, at the first call.
bool fourrows();

// The steps of an edge's x by one to four whole rows, with their remainders in 0..ey-1: the position four
// rows on is found from the one at the top of the first, with one carry, instead of four steps one after
// another.
struct foursteps {
  std::int32_t quo[4];  // the whole parts of 1, 2, 3 and 4 rows' steps
  std::int64_t rem[4];  // and their remainders
  std::int64_t ey;      // the divisor of the remainders
};

// An edge's positions at the tops of four rows on end (top) and at their bottoms (foot, the tops of the next
// four), in lanes, row by row.
struct fourplaces {
  __m128i topquo;
  __m256i toprem;
  __m128i footquo;
  __m256i footrem;
};

// The divisions that a row's exact area takes, as doubles: the edge's divisor (ey), the crossing heights'
// divisor (run) and its reciprocal, and the step from one crossing height to the next.
struct fourdivisors {
  double ey;
  double run;
  double inverse;
  double climbquo;  // the whole part of the height that the edge takes to cross a column
  double climbrem;  // and its remainder, over run
};

// The columns four rows may be painted in from their coverage: from xmin to one before xmax, with eight
// whole pixels from each row's first column within the bitmap's columns.
struct fourbounds {
  int xmin;
  int xmax;
  int columns;
};

// The bound on an edge's divisor ey below which the crossing heights of a row are exact in doubles: every
// value they are found from is an integer below 2^53, which a double holds exactly. With ey, and so every
// remainder, below 2^40:
// - the first height's numerator, t = ((gridx - fx) ey - rem) gridy, is at most gridx gridy ey < 2^52;
// - the converter takes four rows at once only for an edge that moves by less than four pixels a row, so its
//   run, which is its whole-row step times ey, is below (4 gridx + 1) ey < 2^51; the estimate of t / run is
//   at most one over it, so the estimate times run is at most t + run < 2^53, and t less that is smaller;
// - each next height's remainder, the one before's plus climb's, is below 2 run.
// The remainders also go from 64-bit lanes to doubles through the fraction bits of 2^52. A stroke is clipped
// to within farmargin of its bitmap, so that ey stays below the bound for a bitmap of up to 490,000 rows;
// the converter checks it all the same.
constexpr std::int64_t fourmaxey = std::int64_t{1} << 40;

// The divisions of the edge e (not upright).
inline fourdivisors makedivisors(const longedge& e) {
  return {static_cast<double>(e.ey), static_cast<double>(e.run), e.inverse, static_cast<double>(e.climb.quo),
          static_cast<double>(e.climb.rem)};
}

// The steps of an edge whose whole-row step is dxdyfull and divisor ey (not 0) by one to four rows.
inline foursteps makesteps(quorem dxdyfull, std::int64_t ey) {
  foursteps s{};
  s.ey = ey;
  quorem one = dxdyfull;
  if (one.rem < 0) {
    --one.quo;
    one.rem += ey;
  }
  quorem at = one;
  for (int k = 0; k < 4; ++k) {
    s.quo[k] = at.quo;
    s.rem[k] = at.rem;
    at.quo += one.quo;
    at.rem += one.rem;
    if (at.rem >= ey) {
      ++at.quo;
      at.rem -= ey;
    }
  }
  return s;
}

// The positions of an edge at the tops and bottoms of four rows on end, from x at the top of the first, as
// four whole-row steps one after another leave them.
[[gnu::target("avx2"), gnu::always_inline]] inline fourplaces fourpositions(const foursteps& s, quorem x) {
  const __m256i ey = _mm256_set1_epi64x(s.ey);
  __m256i rem = _mm256_add_epi64(_mm256_set1_epi64x(x.rem),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.rem)));
  // All ones in the rows whose remainder reached ey, which carry one into the whole part.
  const __m256i carry = _mm256_cmpgt_epi64(rem, _mm256_sub_epi64(ey, _mm256_set1_epi64x(1)));
  rem = _mm256_sub_epi64(rem, _mm256_and_si256(carry, ey));
  const __m128i carry32 =
      _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(carry, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  const __m128i quo = _mm_sub_epi32(
      _mm_add_epi32(_mm_set1_epi32(x.quo), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.quo))),
      carry32);
  fourplaces p;
  p.footquo = quo;
  p.footrem = rem;
  // The tops are the bottoms moved one row down, x first.
  p.topquo = _mm_alignr_epi8(quo, _mm_set1_epi32(x.quo), 12);
  p.toprem = _mm256_blend_epi32(_mm256_permute4x64_epi64(rem, _MM_SHUFFLE(2, 1, 0, 0)),
                                _mm256_set1_epi64x(x.rem), 0x03);
  return p;
}

// One edge's part of four rows' coverage: for each row, the first column it touches (left), the coverage it
// gives that column and the next span - 1 (col), signed as the left side of a stroke is, and the last column
// it touches (right); every column past right gets 2 gridx gridy, the coverage of a whole pixel. These are
// blit's sums of edgearea's cells, worked out from their closed forms for an edge that touches at most span
// columns in the row: in one, an area of (fx1 + fx2) gridy over the whole height; in more, y1 (gridx + fx1)
// over height y1, then (y(i+1) - y(i)) gridx over height y(i+1) - y(i) in each column between, and
// (gridy - y) fx2 over what is left of the height, the y(i) being the heights at which the edge crosses the
// columns' boundaries. The converter takes span 3 for an edge that moves by less than two pixels a row and 5
// for one that moves by less than four, since each column more costs every row.
template <int span>
struct fouredge {
  static_assert(span == 3 || span == 5, "a row's profile is put together from three or five columns");
  __m128i left, right;
  __m128i col[span];
};

template <int span>
[[gnu::target("avx2"), gnu::always_inline]] inline fouredge<span> fouredgecover(
    __m128i topquo, __m256i toprem, __m128i footquo, __m256i footrem, const fourdivisors& d) {
  const __m128i mask = _mm_set1_epi32(gridx - 1);
  const __m128i ixa = _mm_srai_epi32(topquo, fracbits);
  const __m128i ixb = _mm_srai_epi32(footquo, fracbits);
  const __m128i fxa = _mm_and_si128(topquo, mask);
  const __m128i fxb = _mm_and_si128(footquo, mask);
  // The end further left (the top where the two are in one column) comes first, as edgearea swaps them.
  const __m128i footleft = _mm_cmpgt_epi32(ixa, ixb);
  const __m128i fxl = _mm_blendv_epi8(fxa, fxb, footleft);
  const __m128i fxr = _mm_blendv_epi8(fxb, fxa, footleft);
  const __m256i reml = _mm256_blendv_epi8(toprem, footrem, _mm256_cvtepi32_epi64(footleft));
  fouredge<span> e;
  e.left = _mm_min_epi32(ixa, ixb);
  e.right = _mm_max_epi32(ixa, ixb);
  // The first crossing height, exact (see fourmaxey): the estimate from the reciprocal, then one
  // correction; each next one is the one before stepped by climb, its remainder carried over run.
  const __m256d twoto52 = _mm256_set1_pd(4503599627370496.0);
  const __m256d remd =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(reml, _mm256_castpd_si256(twoto52))), twoto52);
  const __m256d widthl = _mm256_cvtepi32_pd(_mm_sub_epi32(_mm_set1_epi32(gridx), fxl));
  const __m256d t = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(widthl, _mm256_set1_pd(d.ey)), remd),
                                  _mm256_set1_pd(static_cast<double>(gridy)));
  const __m256d run = _mm256_set1_pd(d.run);
  const __m256d one = _mm256_set1_pd(1.0);
  __m256d y = _mm256_floor_pd(_mm256_mul_pd(t, _mm256_set1_pd(d.inverse)));
  __m256d r = _mm256_sub_pd(t, _mm256_mul_pd(y, run));
  const __m256d over = _mm256_cmp_pd(r, run, _CMP_GE_OQ);
  const __m256d under = _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_LT_OQ);
  y = _mm256_sub_pd(_mm256_add_pd(y, _mm256_and_pd(over, one)), _mm256_and_pd(under, one));
  r = _mm256_add_pd(_mm256_sub_pd(r, _mm256_and_pd(over, run)), _mm256_and_pd(under, run));
  __m128i ys[span - 1];  // ys[i - 1] is y(i)
  ys[0] = _mm256_cvttpd_epi32(y);
  for (int i = 1; i < span - 1; ++i) {
    r = _mm256_add_pd(r, _mm256_set1_pd(d.climbrem));
    const __m256d carry = _mm256_cmp_pd(r, run, _CMP_GE_OQ);
    y = _mm256_add_pd(_mm256_add_pd(y, _mm256_set1_pd(d.climbquo)), _mm256_and_pd(carry, one));
    r = _mm256_sub_pd(r, _mm256_and_pd(carry, run));
    ys[i] = _mm256_cvttpd_epi32(y);
  }
  const __m128i full = _mm_set1_epi32(2 * gridx * gridy);
  const __m128i height = _mm_set1_epi32(gridy);
  const __m128i width = _mm_set1_epi32(gridx);
  const __m128i crossings = _mm_sub_epi32(e.right, e.left);
  const __m128i oneat = _mm_sub_epi32(full, _mm_mullo_epi32(_mm_add_epi32(fxa, fxb), height));
  const __m128i crossat = _mm_mullo_epi32(ys[0], _mm_sub_epi32(width, fxl));
  e.col[0] = _mm_blendv_epi8(oneat, crossat, _mm_cmpgt_epi32(crossings, _mm_setzero_si128()));
  for (int i = 1; i < span; ++i) {
    const __m128i n = _mm_set1_epi32(i);
    // The last column, after the last crossing, or past the edge; or between two crossings.
    const __m128i last = _mm_sub_epi32(full, _mm_mullo_epi32(_mm_sub_epi32(height, ys[i - 1]), fxr));
    e.col[i] = _mm_blendv_epi8(full, last, _mm_cmpeq_epi32(crossings, n));
    if (i < span - 1) {
      const __m128i between = _mm_mullo_epi32(_mm_add_epi32(ys[i - 1], ys[i]), width);
      e.col[i] = _mm_blendv_epi8(e.col[i], between, _mm_cmpgt_epi32(crossings, n));
    }
  }
  return e;
}

// Lane k of v in every lane.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i everylane(__m128i v, int k) {
  return _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(v), _mm256_set1_epi32(k));
}

// An edge's coverage of the eight columns from each of four rows' first columns (lo), as fouredgecover
// describes it: each row's first span columns from the edge's left, then whole pixels, moved right by the
// columns from lo to the edge's left, with none in the columns before it.
struct fourcolumns {
  __m256i profile[4];  // per row, its columns' coverage from the edge's left, 2 gridx gridy past them
  __m128i offset;      // per row, left - lo
};

// The rows of the four columns a, b, c and d turned into lanes of columns, one row in each.
[[gnu::target("avx2"), gnu::always_inline]] inline void turn(__m128i a, __m128i b, __m128i c, __m128i d,
                                                             __m128i rows[4]) {
  const __m128i ab01 = _mm_unpacklo_epi32(a, b);
  const __m128i cd01 = _mm_unpacklo_epi32(c, d);
  const __m128i ab23 = _mm_unpackhi_epi32(a, b);
  const __m128i cd23 = _mm_unpackhi_epi32(c, d);
  rows[0] = _mm_unpacklo_epi64(ab01, cd01);
  rows[1] = _mm_unpackhi_epi64(ab01, cd01);
  rows[2] = _mm_unpacklo_epi64(ab23, cd23);
  rows[3] = _mm_unpackhi_epi64(ab23, cd23);
}

template <int span>
[[gnu::target("avx2"), gnu::always_inline]] inline fourcolumns edgecolumns(const fouredge<span>& e,
                                                                           __m128i lo) {
  const __m128i full = _mm_set1_epi32(2 * gridx * gridy);
  __m128i first[4];
  __m128i second[4] = {full, full, full, full};
  if constexpr (span == 3) {
    turn(e.col[0], e.col[1], e.col[2], full, first);
  } else {
    turn(e.col[0], e.col[1], e.col[2], e.col[3], first);
    turn(e.col[4], full, full, full, second);
  }
  fourcolumns c;
  for (int k = 0; k < 4; ++k) c.profile[k] = _mm256_set_m128i(second[k], first[k]);
  c.offset = _mm_sub_epi32(e.left, lo);
  return c;
}

// The coverages of row k's eight columns from lo that edgecolumns gives.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rowcolumns(const fourcolumns& c, int k) {
  const __m256i at = _mm256_sub_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), everylane(c.offset, k));
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), at),
                             _mm256_permutevar8x32_epi32(c.profile[k], at));
}

// The coverages (32-bit lanes) of the eight columns from each row's first column (lo), in four rows of a
// piece whose sides e0 (with sign) and e1 (against it) are apart, from their positions at the rows' tops and
// bottoms; as thinrow's cells give them. False, leaving cover and lo undefined, where a row does not qualify:
// an edge touches more than span of its columns, it spans more than eight, or they do not lie within bounds.
template <int span>
[[gnu::target("avx2"), gnu::always_inline]] inline bool fourcover(const fourplaces& p0, const fourplaces& p1,
                                                                  int sign, const fourdivisors& d,
                                                                  const fourbounds& b, __m128i& lo,
                                                                  __m256i cover[4]) {
  const fouredge<span> e0 = fouredgecover<span>(p0.topquo, p0.toprem, p0.footquo, p0.footrem, d);
  const fouredge<span> e1 = fouredgecover<span>(p1.topquo, p1.toprem, p1.footquo, p1.footrem, d);
  lo = _mm_min_epi32(e0.left, e1.left);
  const __m128i hi = _mm_max_epi32(e0.right, e1.right);
  const __m128i most = _mm_set1_epi32(span - 1);
  __m128i bad = _mm_or_si128(_mm_cmpgt_epi32(_mm_sub_epi32(e0.right, e0.left), most),
                             _mm_cmpgt_epi32(_mm_sub_epi32(e1.right, e1.left), most));
  bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_sub_epi32(hi, lo), _mm_set1_epi32(7)));
  bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_set1_epi32(b.xmin), lo));
  bad = _mm_or_si128(bad, _mm_cmpgt_epi32(hi, _mm_set1_epi32(b.xmax - 1)));
  bad = _mm_or_si128(bad, _mm_cmpgt_epi32(lo, _mm_set1_epi32(b.columns - 8)));
  if (_mm_movemask_epi8(bad) != 0) return false;
  const fourcolumns plus = edgecolumns<span>(sign > 0 ? e0 : e1, lo);
  const fourcolumns minus = edgecolumns<span>(sign > 0 ? e1 : e0, lo);
  for (int k = 0; k < 4; ++k) cover[k] = _mm256_sub_epi32(rowcolumns(plus, k), rowcolumns(minus, k));
  return true;
}

// Each 16-bit lane of x times a / 255, rounded as blendfour's mul rounds.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i scale(__m256i x, __m256i a) {
  const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(x, a), _mm256_set1_epi16(0x7f));
  return _mm256_mulhi_epu16(t, _mm256_set1_epi16(257));
}

// Paints eight pixels at q with the pen's colour (source, in every lane) at the alphas of their coverages
// (32-bit lanes), as alphafour and blendfour do for four.
[[gnu::target("avx2"), gnu::always_inline]] inline void blendeight(void* q, __m256i cover, __m256i source) {
  __m256i alpha = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(cover, _mm256_slli_epi32(cover, 4)), _mm256_set1_epi32(256)), 9);
  alpha = _mm256_min_epi32(_mm256_max_epi32(alpha, _mm256_setzero_si256()), _mm256_set1_epi32(255));
  // Each pixel's alpha in the four 16-bit lanes beside its channels, as unpacking the pixels' bytes lays them
  // out: the first two pixels of each half (the lower half of either half's bytes), then the last two.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i alo =
      _mm256_shuffle_epi8(alpha, _mm256_setr_epi8(0, -1, 0, -1, 0, -1, 0, -1, 4, -1, 4, -1, 4, -1, 4, -1, 0,
                                                  -1, 0, -1, 0, -1, 0, -1, 4, -1, 4, -1, 4, -1, 4, -1));
  const __m256i ahi = _mm256_shuffle_epi8(
      alpha, _mm256_setr_epi8(8, -1, 8, -1, 8, -1, 8, -1, 12, -1, 12, -1, 12, -1, 12, -1, 8, -1, 8, -1, 8, -1,
                              8, -1, 12, -1, 12, -1, 12, -1, 12, -1));
  const __m256i dst = _mm256_loadu_si256(static_cast<const __m256i*>(q));
  const __m256i full = _mm256_set1_epi16(255);
  const __m256i src = _mm256_unpacklo_epi8(source, zero);
  const __m256i lo =
      _mm256_add_epi16(scale(src, alo), scale(_mm256_unpacklo_epi8(dst, zero), _mm256_sub_epi16(full, alo)));
  const __m256i hi =
      _mm256_add_epi16(scale(src, ahi), scale(_mm256_unpackhi_epi8(dst, zero), _mm256_sub_epi16(full, ahi)));
  _mm256_storeu_si256(static_cast<__m256i*>(q), _mm256_packus_epi16(lo, hi));
}

// ---------------------------------------------------------------------------------------------------------
// The scalar twins

// fourpositions: four whole-row steps one after another, into top[0..3] and foot[0..3].
inline void fourpositionsscalar(quorem dxdyfull, std::int64_t ey, quorem x, quorem top[4], quorem foot[4]) {
  for (int k = 0; k < 4; ++k) {
    top[k] = x;
    x.quo += dxdyfull.quo;
    x.rem += dxdyfull.rem;
    normalise(x, ey);
    foot[k] = x;
  }
}

// fourcover<span> for one row: its cells summed as thinrow sums them, from the edges' positions at its top
// (top0, top1) and bottom (foot0, foot1), through edgearea; false where the row does not qualify.
inline bool fourcoverscalar(const longedge& e0, const longedge& e1, quorem top0, quorem foot0, quorem top1,
                            quorem foot1, int sign, int span, const fourbounds& b, int& lo, int cover[8]) {
  auto columns = [](quorem a, quorem c) { return std::abs((a.quo >> fracbits) - (c.quo >> fracbits)); };
  lo = std::min({top0.quo, foot0.quo, top1.quo, foot1.quo}) >> fracbits;
  const int hi = std::max({top0.quo, foot0.quo, top1.quo, foot1.quo}) >> fracbits;
  if (columns(top0, foot0) >= span || columns(top1, foot1) >= span || hi - lo > 7 || lo < b.xmin ||
      hi >= b.xmax || lo > b.columns - 8)
    return false;
  cell w[8] = {};
  auto none = [](int, int) {};
  auto add = [&](int ix, cell v) { w[ix - lo] += v; };
  edgearea(e0, top0, foot0, sign, none, add);
  edgearea(e1, top1, foot1, -sign, none, add);
  int carry = 0;
  coveragefourscalar(w, carry, cover);
  coveragefourscalar(w + 4, carry, cover + 4);
  return true;
}

// blendeight, pixel by pixel.
inline void blendeightscalar(std::uint32_t px[8], const int cover[8], std::uint32_t source) {
  for (int k = 0; k < 8; ++k) {
    px[k] = blendscalar(px[k], static_cast<std::uint32_t>(alphascalar(cover[k])), source);
  }
}

}  // namespace drawing
