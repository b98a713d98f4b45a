// The long-stroke converter's thin rows four at a time.
//
// A thin row's cells come from where its two sides stand at its top and bottom, and where each side touches
// at most five columns of the row, as along a stroke steeper than one in four, they have closed forms with
// one division. Four rows' positions, their divisions and their coverages are found together in vectors,
// and each row is then blended eight pixels at once. This needs AVX2, which the converter asks for at run
// time (fourrows).

#include <cstdlib>

#include "kernelsfour.h"

namespace drawing {

bool fourrows() {
  static const bool yes = __builtin_cpu_supports("avx2") && std::getenv("HX5_SCALAR") == nullptr;
  return yes;
}

// The rows from row r, up to rows of them, that thinrun paints, four by four while every four qualify (see
// fourcover, with the edge's span), the pixels of rows longahead further down, up to end, asked for on the
// way. Returns the rows painted, a multiple of four, with top0 and top1 moved to the top of the row after
// them.
template <int span>
[[gnu::target("avx2")]] int converter::thinfour(const longedge& e0, quorem& top0, quorem& top1, int sign,
                                                int r, int rows, int end, unsigned char* data, int stride) {
  const foursteps steps = makesteps(e0.dxdyfull, e0.ey);
  const fourdivisors divisors = makedivisors(e0);
  const fourbounds bounds{xmin_, xmax_, columns_};
  const __m256i source = _mm256_set1_epi32(static_cast<int>(s_.source));
  const std::ptrdiff_t ahead = static_cast<std::ptrdiff_t>(longahead) * stride;
  // How far the stroke's first side moves in the rows ahead, in columns.
  const int drift = ((longahead - 1) * e0.dxdyfull.quo) >> fracbits;
  int k = 0;
  for (; k + 4 <= rows; k += 4) {
    const fourplaces p0 = fourpositions(steps, top0);
    const fourplaces p1 = fourpositions(steps, top1);
    __m128i lo;
    __m256i cover[4];
    if (!fourcover<span>(p0, p1, sign, divisors, bounds, lo, cover)) break;
    alignas(16) int first[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(first), lo);
    unsigned char* row = data + static_cast<std::ptrdiff_t>(r + k) * stride;
    for (int j = 0; j < 4; ++j, row += stride) {
      if (r + k + j + longahead < end)
        __builtin_prefetch(row + ahead + 4 * std::clamp(first[j] + drift, 0, columns_ - 1), 1);
      blendeight(row + 4 * first[j], cover[j], source);
    }
    // The next four begin where these end.
    top0 = {_mm_extract_epi32(p0.footquo, 3), _mm256_extract_epi64(p0.footrem, 3)};
    top1 = {_mm_extract_epi32(p1.footquo, 3), _mm256_extract_epi64(p1.footrem, 3)};
  }
  return k;
}

template int converter::thinfour<3>(const longedge&, quorem&, quorem&, int, int, int, int, unsigned char*,
                                    int);
template int converter::thinfour<5>(const longedge&, quorem&, quorem&, int, int, int, int, unsigned char*,
                                    int);

}  // namespace drawing
