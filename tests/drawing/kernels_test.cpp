// The converters' SSE2 kernels against their scalar twins on random inputs: every lane's bytes equal.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "kernels.h"

namespace {

using namespace drawing;

// The edges the direct converter sets up: both ends within a stroke's extent, the upper one first. The
// numbers are those that directline gives such an edge.
directedge randomedge(std::mt19937& rng) {
  std::uniform_int_distribution<int> x(0, directcolumns * 256);
  std::uniform_int_distribution<int> y(0, directrows * 256);
  fpoint a{x(rng), y(rng)};
  fpoint b{x(rng), y(rng)};
  while (b.y == a.y) b.y = y(rng);
  if (b.y < a.y) std::swap(a, b);
  directedge e{};
  e.a = a;
  e.ytop = (gridy * a.y + 128) >> fracbits;
  e.ex = std::int64_t{b.x - a.x} * gridx;
  e.ey = std::int64_t{b.y - a.y} * gridy * (2 << fracbits);
  const std::int64_t t = ((std::int64_t{2 * e.ytop + 1} << fracbits) - std::int64_t{a.y} * gridy * 2) * e.ex;
  e.numerator = static_cast<double>(t + e.ey / 2 + std::int64_t{directbias} * e.ey) + 0.5;
  e.slope = static_cast<double>(e.ex * (2 << fracbits));
  e.reciprocal = 1.0 / static_cast<double>(e.ey);
  return e;
}

TEST(Kernels, PositionsOfEightSubRowsMatchTheScalarTwin) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> sub(-gridy, directrows * gridy);
  std::uniform_int_distribution<int> origin(0, 4 * 256);
  for (int i = 0; i < 20000; ++i) {
    const directedge e = randomedge(rng);
    const int s0 = sub(rng);
    const int o = origin(rng);
    std::int16_t simd[8];
    std::int16_t scalar[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(simd), directxs(e, s0, o));
    directxsscalar(e, s0, o, scalar);
    ASSERT_EQ(0, std::memcmp(simd, scalar, sizeof simd)) << "case " << i << ", sub-row " << s0;
  }
}

TEST(Kernels, ColumnCoverageMatchesTheScalarTwin) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> pos(-64, directcolumns * gridx + 64);
  std::uniform_int_distribution<int> empty(0, 3);
  for (int i = 0; i < 20000; ++i) {
    std::int16_t lo[16];
    std::int16_t hi[16];
    for (int k = 0; k < 16; ++k) {
      const int a = pos(rng);
      const int b = pos(rng);
      // Sub-rows outside a piece have an empty span, which the converter leaves as 0 to 0.
      const bool none = empty(rng) == 0;
      lo[k] = static_cast<std::int16_t>(none ? 0 : std::min(a, b));
      hi[k] = static_cast<std::int16_t>(none ? 0 : std::max(a, b));
    }
    const std::int16_t left =
        static_cast<std::int16_t>(std::uniform_int_distribution<int>(0, directcolumns)(rng) * gridx);
    const __m128i vlo[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + 8))};
    const __m128i vhi[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi + 8))};
    ASSERT_EQ(columncoverscalar(lo, hi, left), columncover(vlo, vhi, _mm_set1_epi16(left))) << "case " << i;
  }
}

// Cells as a row's edges leave them: each a sum of a few shares of either sign, so that areas below zero
// borrow from the height, carried in from a row's columns further left.
TEST(Kernels, PositionsShiftedIntoLanesMatchTheScalarTwin) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> position(-40000, 40000);
  for (int i = 0; i < 200; ++i) {
    __m128i v[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    std::int16_t want[16] = {};
    // Up to more shifts than there are lanes, so that the first ones leave again.
    const int n = 1 + i % 20;
    for (int k = 0; k < n; ++k) {
      const int x = position(rng);
      shiftin(v, x);
      shiftinscalar(want, x);
      std::int16_t got[16];
      std::memcpy(got, v, sizeof got);
      for (int lane = 0; lane < 16; ++lane)
        ASSERT_EQ(got[lane], want[lane]) << "lane " << lane << " after " << k + 1;
    }
  }
}

TEST(Kernels, CoveragesOfFourCellsMatchTheScalarTwin) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> shares(0, 3);
  std::uniform_int_distribution<int> height(-gridy, gridy);
  std::uniform_int_distribution<int> fraction(0, 2 * gridx);
  std::uniform_int_distribution<int> before(-2 * gridy, 2 * gridy);
  for (int i = 0; i < 20000; ++i) {
    alignas(16) cell c[4] = {};
    for (cell& v : c) {
      for (int k = shares(rng); k > 0; --k) {
        const int h = height(rng);
        v += share(h * fraction(rng), h);
      }
    }
    const int carried = before(rng);
    __m128i carry = _mm_set1_epi32(carried);
    alignas(16) int simd[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(simd), coveragefour(c, carry));
    int scalar[4];
    int scalarcarry = carried;
    coveragefourscalar(c, scalarcarry, scalar);
    ASSERT_EQ(0, std::memcmp(simd, scalar, sizeof simd)) << "case " << i;
    alignas(16) int carries[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(carries), carry);
    for (const int k : carries) ASSERT_EQ(k, scalarcarry) << "case " << i;
  }
}

// Every channel value of a pixel blended at every alpha, four pixels at a time, so that the rounded product
// of every byte with every weight is checked.
TEST(Kernels, BlendsOfEveryChannelAtEveryAlphaMatchTheScalarTwin) {
  for (std::uint32_t a = 0; a < 256; ++a) {
    for (std::uint32_t v = 0; v < 256; v += 4) {
      std::uint32_t dst[4];
      for (std::uint32_t k = 0; k < 4; ++k) dst[k] = (v + k) * 0x01010101u;
      const std::uint32_t source = 0xff000000u | (255 - v) << 16 | v << 8 | (a ^ v);
      std::uint32_t blended[4];
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(blended),
          blendfour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dst)),
                    _mm_set1_epi16(static_cast<short>(a)), _mm_set1_epi32(static_cast<int>(source))));
      for (int k = 0; k < 4; ++k) ASSERT_EQ(blendscalar(dst[k], a, source), blended[k]) << "alpha " << a;
    }
  }
}

// Coverages at random, and groups of four that are all uncovered or all covered in full, which blendgroup
// paints without blending.
TEST(Kernels, AlphasAndBlendsOfFourPixelsMatchTheScalarTwins) {
  std::mt19937 rng(3);
  // Coverages around the range a row can hold, 0 to 2 * gridx * gridy, and beyond it either way.
  std::uniform_int_distribution<int> coverage(-4 * gridx * gridy, 4 * gridx * gridy);
  std::uniform_int_distribution<std::uint32_t> pixel;
  for (int i = 0; i < 20000; ++i) {
    std::int32_t cov[4];
    std::uint32_t dst[4];
    for (int k = 0; k < 4; ++k) {
      const int kind = i % 4;
      cov[k] = kind == 0 ? 0 : kind == 1 ? 2 * gridx * gridy : coverage(rng);
      dst[k] = pixel(rng);
    }
    const std::uint32_t source = 0xff000000u | (pixel(rng) & 0xffffffu);
    const __m128i alpha = alphafour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cov)));
    std::int16_t alphas[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(alphas), alpha);
    std::uint32_t blended[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blended),
                     blendfour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dst)), alpha,
                               _mm_set1_epi32(static_cast<int>(source))));
    std::uint32_t painted[4];
    std::memcpy(painted, dst, sizeof painted);
    blendgroup(reinterpret_cast<__m128i*>(painted), alpha, _mm_set1_epi32(static_cast<int>(source)));
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(alphascalar(cov[k]), alphas[k]) << "case " << i << ", coverage " << cov[k];
      ASSERT_EQ(alphas[k], alphas[k + 4]) << "case " << i;
      const std::uint32_t want = blendscalar(dst[k], static_cast<std::uint32_t>(alphas[k]), source);
      ASSERT_EQ(want, blended[k]) << std::hex << "case " << std::dec << i << ", pixel " << std::hex << dst[k]
                                  << ", alpha " << std::dec << alphas[k];
      ASSERT_EQ(want, painted[k]) << "case " << i << ", alpha " << alphas[k];
    }
  }
}

}  // namespace
