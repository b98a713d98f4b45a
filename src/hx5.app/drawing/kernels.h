// The SSE2 kernels of the two converters, which every x86-64 processor has, each with a scalar twin that
// computes the same lanes one at a time. The twins are not used in drawing; they state what each kernel
// computes, and a test holds the kernels to them on random inputs.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "internal.h"

namespace drawing {

// The direct converter's rows are computed eight sub-rows at a time in SSE2 vectors, which every x86-64
// processor has: positions as 16-bit lanes, in grid units relative to the stroke's first column (a direct
// stroke is at most directcolumns wide).

// The edge's x at the centres of sub-rows s0 to s0 + 7, relative to origin: as directx where the edge spans
// the sub-row, the line continued elsewhere (saturated to 16 bits).
[[gnu::always_inline]] inline __m128i directxs(const directedge& e, int s0, int origin) {
  const __m128d slope = _mm_set1_pd(e.slope);
  const __m128d twoslopes = _mm_add_pd(slope, slope);
  const __m128d fourslopes = _mm_add_pd(twoslopes, twoslopes);
  const __m128d reciprocal = _mm_set1_pd(e.reciprocal);
  // The numerators are integers plus one half, well within 52 bits, so these sums are exact.
  const __m128d n0 = _mm_add_pd(_mm_set1_pd(e.numerator + static_cast<double>(s0 - e.ytop) * e.slope),
                                _mm_mul_pd(_mm_set_pd(1.0, 0.0), slope));
  const __m128d n1 = _mm_add_pd(n0, twoslopes);
  const __m128d n2 = _mm_add_pd(n0, fourslopes);
  const __m128d n3 = _mm_add_pd(n1, fourslopes);
  const __m128i offset = _mm_set1_epi32(e.a.x - directbias - origin);
  const __m128i q01 = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(n0, reciprocal)),
                                         _mm_cvttpd_epi32(_mm_mul_pd(n1, reciprocal)));
  const __m128i q23 = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_mul_pd(n2, reciprocal)),
                                         _mm_cvttpd_epi32(_mm_mul_pd(n3, reciprocal)));
  return _mm_packs_epi32(_mm_add_epi32(q01, offset), _mm_add_epi32(q23, offset));
}

// The lanes of a where mask is set, those of b elsewhere.
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Each lane's part of the span lo to hi that lies in the column from left to left + gridx.
inline __m128i overlap(__m128i lo, __m128i hi, __m128i left) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(gridx);
  const __m128i a = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(hi, left), zero), one);
  const __m128i b = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(lo, left), zero), one);
  return _mm_sub_epi16(a, b);
}

// Lerps four pixels towards the pen's colour, each by its alpha (0..255, the low four 16-bit lanes),
// rounding as blend does; an alpha of 0 leaves a pixel as it is, 255 gives the pen's colour.
inline __m128i blendfour(__m128i dst, __m128i alpha, __m128i source) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i pairs = _mm_unpacklo_epi16(alpha, alpha);
  const __m128i a01 = _mm_unpacklo_epi32(pairs, pairs);  // each channel of pixels 0 and 1
  const __m128i a23 = _mm_unpackhi_epi32(pairs, pairs);  // of pixels 2 and 3
  const __m128i full = _mm_set1_epi16(255);
  // mul8x2's (t + (t >> 8)) >> 8 of t = x a + 0x7f is t * 257 / 65536 rounded down, the high half of the
  // product.
  auto mul = [](__m128i x, __m128i a) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, a), _mm_set1_epi16(0x7f));
    return _mm_mulhi_epu16(t, _mm_set1_epi16(257));
  };
  const __m128i src = _mm_unpacklo_epi8(source, zero);
  const __m128i lo =
      _mm_add_epi16(mul(src, a01), mul(_mm_unpacklo_epi8(dst, zero), _mm_sub_epi16(full, a01)));
  const __m128i hi =
      _mm_add_epi16(mul(src, a23), mul(_mm_unpackhi_epi8(dst, zero), _mm_sub_epi16(full, a23)));
  // Packing saturates each sum at 255, as add8x2 does.
  return _mm_packus_epi16(lo, hi);
}

// The sum over the lanes of both halves of the sub-rows' spans lo to hi (as overlap takes them) that lies in
// the column from left to left + gridx, doubled: the column's coverage from one sampled row.
[[gnu::always_inline]] inline int columncover(const __m128i lo[2], const __m128i hi[2], __m128i left) {
  const __m128i ones = _mm_set1_epi16(1);
  __m128i sum = _mm_madd_epi16(_mm_add_epi16(overlap(lo[0], hi[0], left), overlap(lo[1], hi[1], left)), ones);
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
  return 2 * _mm_cvtsi128_si32(sum);
}

// alphaof of four coverages (32-bit lanes), kept within 0..255, in the low four 16-bit lanes and again in
// the high four.
[[gnu::always_inline]] inline __m128i alphafour(__m128i coverage) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i most = _mm_set1_epi16(255);
  const __m128i a = _mm_srai_epi32(
      _mm_add_epi32(_mm_add_epi32(coverage, _mm_slli_epi32(coverage, 4)), _mm_set1_epi32(256)), 9);
  return _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(a, a), zero), most);
}

// The coverages (32-bit lanes) of four consecutive cells of a row, as blit sums them: the height covered from
// the row's left on, carried in from the cells before in every lane of carry, times 2 gridx, less each
// cell's area. carry leaves with the height summed through the fourth cell. The cells are read one at a
// time: written just before as single cells, they would wait to leave the store buffer if read as vectors.
[[gnu::always_inline]] inline __m128i coveragefour(const cell* c, __m128i& carry) {
  const __m128 c01 =
      _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 1))));
  const __m128 c23 =
      _mm_castsi128_ps(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 2)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 3))));
  const __m128i area = _mm_castps_si128(_mm_shuffle_ps(c01, c23, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i upper = _mm_castps_si128(_mm_shuffle_ps(c01, c23, _MM_SHUFFLE(3, 1, 3, 1)));
  // A negative area borrowed one from the height above it (see share).
  __m128i height = _mm_sub_epi32(upper, _mm_srai_epi32(area, 31));
  height = _mm_add_epi32(height, _mm_slli_si128(height, 4));
  height = _mm_add_epi32(height, _mm_slli_si128(height, 8));
  height = _mm_add_epi32(height, carry);
  carry = _mm_shuffle_epi32(height, 0xff);
  return _mm_sub_epi32(_mm_slli_epi32(height, fracbits + 1), area);
}

// Paints four pixels at q with the pen's colour at their alphas (as alphafour leaves them): none covered
// stay as they are unread, all four covered in full take the colour unread, as blending them would give.
[[gnu::always_inline]] inline void blendgroup(__m128i* q, __m128i alpha, __m128i source) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i most = _mm_set1_epi16(255);
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(alpha, zero)) == 0xffff) return;
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(alpha, most)) == 0xffff) {
    _mm_storeu_si128(q, source);
    return;
  }
  _mm_storeu_si128(q, blendfour(_mm_loadu_si128(q), alpha, source));
}

// Shifts x (its low 16 bits) into lane 0 of the sixteen 16-bit lanes of v[0] and v[1], moving every lane up
// by one, the last one out: a sampled row's positions go into lanes straight from the register they are
// stepped in, since stored one by one and loaded as vectors, they would wait for the stores to leave.
[[gnu::always_inline]] inline void shiftin(__m128i v[2], int x) {
  v[1] = _mm_or_si128(_mm_slli_si128(v[1], 2), _mm_srli_si128(v[0], 14));
  v[0] = _mm_or_si128(_mm_slli_si128(v[0], 2), _mm_cvtsi32_si128(x & 0xffff));
}

// ---------------------------------------------------------------------------------------------------------
// The scalar twins

// directxs, lane by lane, into x[0..7].
inline void directxsscalar(const directedge& e, int s0, int origin, std::int16_t x[8]) {
  const double base = e.numerator + static_cast<double>(s0 - e.ytop) * e.slope;
  for (int k = 0; k < 8; ++k) {
    const double n = base + static_cast<double>(k) * e.slope;
    const int q = static_cast<int>(n * e.reciprocal) + (e.a.x - directbias - origin);
    x[k] = static_cast<std::int16_t>(std::clamp(q, -32768, 32767));
  }
}

// columncover, from the sixteen sub-rows' spans lo[k] to hi[k].
inline int columncoverscalar(const std::int16_t lo[16], const std::int16_t hi[16], std::int16_t left) {
  int sum = 0;
  for (int k = 0; k < 16; ++k) {
    const int a = std::clamp(hi[k] - left, 0, gridx);
    const int b = std::clamp(lo[k] - left, 0, gridx);
    sum += a - b;
  }
  return 2 * sum;
}

// shiftin, on the lanes v[0..15], lane 0 first.
inline void shiftinscalar(std::int16_t v[16], int x) {
  for (int k = 15; k > 0; --k) v[k] = v[k - 1];
  v[0] = static_cast<std::int16_t>(x);
}

// coveragefour, cell by cell, into coverage[0..3].
inline void coveragefourscalar(const cell c[4], int& carry, int coverage[4]) {
  for (int k = 0; k < 4; ++k) {
    carry += heightof(c[k]);
    coverage[k] = carry * gridx * 2 - areaof(c[k]);
  }
}

// One lane of alphafour.
inline int alphascalar(int coverage) {
  return std::clamp(alphaof(coverage), 0, 255);
}

// blendfour for one pixel: dst lerped towards source by alpha/255, as blend does with its tables.
inline std::uint32_t blendscalar(std::uint32_t dst, std::uint32_t alpha, std::uint32_t source) {
  const std::uint32_t na = 255u - alpha;
  return add8x2(mul8x2(source, alpha), mul8x2(dst, na)) |
         add8x2(mul8x2(source >> 8, alpha), mul8x2(dst >> 8, na)) << 8;
}

}  // namespace drawing
