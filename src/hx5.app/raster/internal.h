// The internals of raster images, shared by the folder's files: the colour ramp with its lookups (inline
// here, since resampling calls them for every pixel), the drawing of a finished image, and the storage that
// resampling needs.
#pragma once

#include <cmath>

#include "hx5/wire.h"
#include "raster.h"
#include "windows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ramp {

// One ramp entry, laid out as the header carries it.
struct entry {
  float value;  // data value at which this colour holds
  float red;    // components, nominally 0 to 1
  float green;
  float blue;
};
static_assert(sizeof(entry) == hx5::wire::rh::entry, "a ramp entry is four packed floats");

// What the colour arithmetic needs of one bracket, worked out once per header. Bracket k, for k from 1 to
// ntab - 1, lies between entries k - 1 and k; bracket ntab is the last entry alone, for values above every
// entry. The differences are the ones the per-pixel arithmetic would form, so results are unchanged.
struct bracket {
  float base;     // value of the lower entry
  float span;     // upper value less lower value
  float low[3];   // lower entry's red, green and blue
  float rise[3];  // upper entry's components less the lower entry's
};

// Buckets of equal width over the ramp's values, each pointing at the bracket where it begins.
inline constexpr int nbuckets = 1024;

// A pixel outside the data: the ignored byte, then red, green and blue at full.
inline constexpr unsigned char white[4] = {0x00, 0xFF, 0xFF, 0xFF};

// The ramp's state, as the last header loaded it.
struct state {
  entry ct[maxramp] = {};              // ramp entries as the last header sent them
  int ntab = 0;                        // ramp entries in use
  bool sorted = false;                 // values of entries 1 on ascend, so bisection finds the bracket
  float keys[maxramp] = {};            // for bisection: values of entries 1 on, then infinity to the end
  int buckets = 0;                     // buckets in use, 0 when the ramp has no span to divide
  float bucketlow = 0;                 // value of entry 1, where bucket 0 begins
  float bucketscale = 0;               // buckets per unit of value
  int bucketstart[nbuckets] = {};      // the bracket of each bucket's lower boundary
  bracket brackets[maxramp + 1] = {};  // brackets 1 to ntab; index 0 unused
};

extern state s;

// Loads the ramp of n entries (0..maxramp) that starts at ramp and works out its brackets.
void load(const unsigned char* ramp, int n);

// The bracket of v: the first entry k from 1 on whose value is at least v, or ntab when there is none.
int linear(float v);

// The same bracket by bisection; only for an ascending ramp and a v that is a number.
int bisect(float v);

// The low 8 bits of p rounded to the nearest integer, ties to even. Rounding a float is exact in double, so
// this equals rounding p widened to double. A p at or beyond 2^31 in magnitude is a multiple of 256 and gives
// 0; so does a p that is not finite.
inline unsigned char tobyte(float p) {
#if defined(__SSE2__)
  // The conversion answers 0x80000000 for every p it cannot represent, whose low byte is 0.
  return static_cast<unsigned char>(_mm_cvtss_si32(_mm_set_ss(p)));
#else
  if (!(std::fabs(p) < 2147483648.0f)) return 0;
  return static_cast<unsigned char>(std::lrint(p));
#endif
}

// Colours the pixel with the value v in bracket b.
inline void colour(const bracket& b, float v, unsigned char* pixel) {
  float t = v - b.base;
  if (b.span > 0) t = t / b.span;
  pixel[0] = 0;
  pixel[1] = tobyte(255.0f * (b.low[0] + t * b.rise[0]));
  pixel[2] = tobyte(255.0f * (b.low[1] + t * b.rise[1]));
  pixel[3] = tobyte(255.0f * (b.low[2] + t * b.rise[2]));
}

// The bracket of v in an ascending ramp, by its bucket: the bucket's bracket moved up or down to the right
// one. An evenly spaced ramp needs a step or none; for a ramp crowded in places, where more steps would be
// needed, bisection takes over.
inline int find(float v) {
  if (s.buckets == 0) return bisect(v);
  if (!(v > s.bucketlow)) return 1;
  const float t = (v - s.bucketlow) * s.bucketscale;
  int k = s.bucketstart[t < static_cast<float>(s.buckets) ? static_cast<int>(t) : s.buckets - 1];
  for (int steps = 0; steps < 8; ++steps) {
    if (k < s.ntab && s.ct[k].value < v)
      ++k;
    else if (k > 1 && s.ct[k - 1].value >= v)
      --k;
    else
      return k;
  }
  return bisect(v);
}

// Whether k is still the bracket of v in an ascending ramp: every entry from 1 below k is below v, and entry
// k, if there is one, is not.
inline bool holds(int k, float v) {
  return (k == 1 || s.ct[k - 1].value < v) && (k == s.ntab || s.ct[k].value >= v);
}

}  // namespace ramp

namespace image {

// Draws the finished image of geometry g from pixels into the bitmap bm (none: nothing), scaled to the plot
// rectangle with the nearest pixel and no blending, and leaves pixels in the rasteriser's byte order. A
// bitmap pixel is covered when its centre lies inside the rectangle.
void draw(const platform::bitmap* bm, const imagelayout& g, unsigned char* pixels);

// The number of bands of consecutive rows that work over rows rows of pixels pixels in all is split into on a
// pool of threads threads: 1 when the work is too small to pay for waking them, otherwise enough for each
// thread to take several, so that bands of cheap rows and of dear ones even out.
int bands(long long rows, long long pixels, int threads);

// Bytes of working storage that resample takes for a grid iw columns wide and an image bw pixels wide: the
// row buffer, and the cell and two weights of every column.
long long resamplebytes(int iw, int bw);

}  // namespace image
