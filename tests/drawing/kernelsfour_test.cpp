// The long-stroke converter's four-row kernels against their scalar twins, on random edges and positions and
// at the ends of the range the kernels take: every lane equal. Skipped where the processor lacks AVX2.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "kernelsfour.h"

namespace {

using namespace drawing;

bool avx2() {
  return __builtin_cpu_supports("avx2");
}

// An edge from a down to b, set up as the converter sets up a piece's side.
longedge makeedge(fpoint a, fpoint b) {
  longedge e{};
  longline(e, a, b, 0, 1 << 30);
  return e;
}

// Positions whose parts lie at the ends of their ranges (a column's first and last grid steps, remainders 0,
// 1 and ey - 1) as often as anywhere between.
quorem someplace(std::mt19937& rng, const longedge& e, int column) {
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<int> fraction(0, gridx - 1);
  std::uniform_int_distribution<std::int64_t> remainder(0, e.ey - 1);
  const int fx[] = {0, 1, gridx - 1, fraction(rng)};
  const std::int64_t rem[] = {0, 1, e.ey - 1, remainder(rng)};
  return {column * gridx + fx[pick(rng)], rem[pick(rng)]};
}

struct fourresult {
  bool ok;
  int lo[4];
  int cover[4][8];
};

// The kernel of span columns, 3 or 5, on four rows whose first row's sides begin at top0 and top1.
[[gnu::target("avx2")]] fourresult fourkernel(int span, const longedge& e0, quorem top0, quorem top1,
                                              int sign, const fourbounds& b) {
  const foursteps steps = makesteps(e0.dxdyfull, e0.ey);
  const fourdivisors d = makedivisors(e0);
  const fourplaces p0 = fourpositions(steps, top0);
  const fourplaces p1 = fourpositions(steps, top1);
  fourresult out{};
  __m128i lo;
  __m256i cover[4];
  out.ok =
      span == 3 ? fourcover<3>(p0, p1, sign, d, b, lo, cover) : fourcover<5>(p0, p1, sign, d, b, lo, cover);
  if (!out.ok) return out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.lo), lo);
  for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.cover[k]), cover[k]);
  return out;
}

[[gnu::target("avx2")]] void positionskernel(const foursteps& s, quorem x, quorem top[4], quorem foot[4]) {
  const fourplaces p = fourpositions(s, x);
  alignas(16) std::int32_t quo[2][4];
  alignas(32) std::int64_t rem[2][4];
  _mm_store_si128(reinterpret_cast<__m128i*>(quo[0]), p.topquo);
  _mm_store_si128(reinterpret_cast<__m128i*>(quo[1]), p.footquo);
  _mm256_store_si256(reinterpret_cast<__m256i*>(rem[0]), p.toprem);
  _mm256_store_si256(reinterpret_cast<__m256i*>(rem[1]), p.footrem);
  for (int k = 0; k < 4; ++k) {
    top[k] = {quo[0][k], rem[0][k]};
    foot[k] = {quo[1][k], rem[1][k]};
  }
}

[[gnu::target("avx2")]] void blendkernel(std::uint32_t px[8], const int cover[8], std::uint32_t source) {
  blendeight(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cover)),
             _mm256_set1_epi32(static_cast<int>(source)));
}

// Edges of the slopes the kernels take, steep either way and up to four pixels a row, and of some they do
// not, with divisors from a few pixels' height up to just below the largest the kernels take.
std::vector<longedge> someedges(std::mt19937& rng) {
  std::vector<longedge> edges;
  const std::int64_t tallest = (fourmaxey - 1) / (gridy * (2 << fracbits));
  for (const std::int64_t height : {std::int64_t{3} << fracbits, std::int64_t{700} << fracbits, tallest}) {
    // A lean of the edge's height is a pixel a row.
    std::uniform_int_distribution<std::int64_t> lean(-5 * height, 5 * height);
    for (int k = 0; k < 40; ++k) {
      const fixed dx = static_cast<fixed>(k < 4 ? (k % 2 ? 1 : -1) * height / (1 + k / 2) : lean(rng));
      if (dx == 0) continue;
      edges.push_back(makeedge({1000 << fracbits, 0}, {(1000 << fracbits) + dx, static_cast<fixed>(height)}));
    }
  }
  return edges;
}

TEST(KernelsFour, PositionsOfFourRowsMatchStepsOneAfterAnother) {
  if (!avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(31);
  for (const longedge& e : someedges(rng)) {
    for (int i = 0; i < 200; ++i) {
      const quorem x = someplace(rng, e, 1000);
      quorem top[4], foot[4], wanttop[4], wantfoot[4];
      positionskernel(makesteps(e.dxdyfull, e.ey), x, top, foot);
      fourpositionsscalar(e.dxdyfull, e.ey, x, wanttop, wantfoot);
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(top[k].quo, wanttop[k].quo) << "row " << k;
        ASSERT_EQ(top[k].rem, wanttop[k].rem) << "row " << k;
        ASSERT_EQ(foot[k].quo, wantfoot[k].quo) << "row " << k;
        ASSERT_EQ(foot[k].rem, wantfoot[k].rem) << "row " << k;
      }
    }
  }
}

// Four rows qualify together exactly where each does on its own, and their coverages are those of the cells
// that edgearea leaves, for positions anywhere in their ranges (the crossing height's numerator reaches its
// largest, gridx gridy ey, at a left end with no fraction and no remainder, and crossing heights that are
// whole numbers or one step either side of them), the sides either way round,
// rows that lie across the painted columns' bounds, and edges that touch more columns than a kernel takes;
// for both kernels, of three columns and of five.
TEST(KernelsFour, CoveragesOfFourRowsMatchTheScalarTwin) {
  if (!avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(32);
  std::uniform_int_distribution<int> apart(0, 6);
  std::uniform_int_distribution<int> edge(1000, 1002);
  std::uniform_int_distribution<int> bound(990, 1014);
  int qualified = 0;
  int refused = 0;
  for (const longedge& e : someedges(rng)) {
    for (int i = 0; i < 400; ++i) {
      const int sign = i % 2 ? 1 : -1;
      const int column = edge(rng);
      quorem top0 = someplace(rng, e, column);
      // Where the first side's top is a row's left end, its crossing height is a whole number here, or just
      // short of one or just past it, which the estimate from the reciprocal is most likely to miss.
      if (i % 3 == 0) {
        const std::int64_t width = (gridx - (top0.quo & (gridx - 1))) * e.ey;
        const std::int64_t per = e.run / gridy;  // run is a multiple of gridy
        const std::int64_t exact = width - (width * gridy / e.run) * per + (i % 9) / 3 - 1;
        if (exact >= 0 && exact < e.ey) top0.rem = exact;
      }
      const quorem top1 = someplace(rng, e, column + (sign > 0 ? 1 : -1) * apart(rng));
      // Mostly wide bounds, sometimes ones that the rows may cross.
      const bool tight = i % 4 == 0;
      const fourbounds b{tight ? bound(rng) : 0, tight ? bound(rng) : 4000, tight ? bound(rng) + 8 : 4000};
      quorem tops[2][4], feet[2][4];
      fourpositionsscalar(e.dxdyfull, e.ey, top0, tops[0], feet[0]);
      fourpositionsscalar(e.dxdyfull, e.ey, top1, tops[1], feet[1]);
      for (const int span : {3, 5}) {
        const fourresult got = fourkernel(span, e, top0, top1, sign, b);
        bool all = true;
        int lo[4];
        int cover[4][8];
        for (int k = 0; k < 4; ++k)
          all = fourcoverscalar(e, e, tops[0][k], feet[0][k], tops[1][k], feet[1][k], sign, span, b, lo[k],
                                cover[k]) &&
                all;
        ASSERT_EQ(got.ok, all) << "case " << i << ", span " << span;
        if (!all) {
          ++refused;
          continue;
        }
        ++qualified;
        for (int k = 0; k < 4; ++k) {
          ASSERT_EQ(got.lo[k], lo[k]) << "case " << i << ", span " << span << ", row " << k;
          for (int c = 0; c < 8; ++c)
            ASSERT_EQ(got.cover[k][c], cover[k][c]) << "case " << i << ", span " << span << ", row " << k;
        }
      }
    }
  }
  // Both ways out of the kernel are taken.
  EXPECT_GT(qualified, 1000);
  EXPECT_GT(refused, 1000);
}

// Where a row's first crossing height is exactly one sub-row, its numerator equals run, and for some runs
// the estimate from the reciprocal falls just short of 1: these edges' runs are such (found by search), one
// steep and one that touches three columns a row, from which the second crossing height is stepped.
TEST(KernelsFour, CrossingHeightsWhereTheReciprocalFallsShortMatchTheScalarTwin) {
  if (!avx2()) GTEST_SKIP() << "no AVX2";
  for (const fixed dx : {49, 51, 300034, 300050}) {
    const longedge e = makeedge({1000 << fracbits, 0}, {(1000 << fracbits) + dx, 1000 << fracbits});
    ASSERT_LT(std::floor(static_cast<double>(e.run) * e.inverse), 1.0) << "dx " << dx;
    // The left end's fraction and remainder for which t = ((gridx - fx) ey - rem) gridy is run.
    const std::int64_t per = e.run / gridy;
    const std::int64_t width = (per + e.ey - 1) / e.ey;
    const quorem top0{1000 * gridx + static_cast<int>(gridx - width), width * e.ey - per};
    for (const int sign : {1, -1}) {
      const quorem top1{top0.quo + sign * 3 * gridx, top0.rem};
      const fourbounds b{0, 4000, 4000};
      quorem tops[2][4], feet[2][4];
      fourpositionsscalar(e.dxdyfull, e.ey, top0, tops[0], feet[0]);
      fourpositionsscalar(e.dxdyfull, e.ey, top1, tops[1], feet[1]);
      for (const int span : {3, 5}) {
        const fourresult got = fourkernel(span, e, top0, top1, sign, b);
        int lo;
        int cover[8];
        ASSERT_TRUE(got.ok) << "dx " << dx << ", span " << span;
        ASSERT_TRUE(
            fourcoverscalar(e, e, tops[0][0], feet[0][0], tops[1][0], feet[1][0], sign, span, b, lo, cover));
        ASSERT_EQ(got.lo[0], lo) << "dx " << dx;
        for (int c = 0; c < 8; ++c)
          ASSERT_EQ(got.cover[0][c], cover[c]) << "dx " << dx << ", span " << span << ", column " << c;
      }
    }
  }
}

TEST(KernelsFour, BlendsOfEightPixelsMatchTheScalarTwin) {
  if (!avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(33);
  // Coverages around the range a row holds, 0 to 2 gridx gridy, and beyond it either way.
  std::uniform_int_distribution<int> coverage(-4 * gridx * gridy, 4 * gridx * gridy);
  std::uniform_int_distribution<std::uint32_t> pixel;
  for (int i = 0; i < 20000; ++i) {
    int cover[8];
    std::uint32_t got[8];
    std::uint32_t want[8];
    for (int k = 0; k < 8; ++k) {
      cover[k] = k == i % 8 ? 0 : k == (i + 3) % 8 ? 2 * gridx * gridy : coverage(rng);
      got[k] = want[k] = pixel(rng);
    }
    const std::uint32_t source = 0xff000000u | (pixel(rng) & 0xffffffu);
    blendkernel(got, cover, source);
    blendeightscalar(want, cover, source);
    ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << "case " << i;
  }
}

}  // namespace
