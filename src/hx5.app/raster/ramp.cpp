// The colour ramp: the entries of the last header, their brackets, and the search for a value's bracket.

#include <cstring>

#include "internal.h"

namespace ramp {

state s;

int linear(float v) {
  int k = 1;
  while (k < s.ntab && !(s.ct[k].value >= v)) ++k;
  return k;
}

// The search always runs over the whole padded key table, a fixed number of halvings with no branch on the
// data, which noisy data would mispredict half the time; the padding never compares below v, so the answer
// stays at most ntab.
int bisect(float v) {
  const float* keys = s.keys;
  int lo = 0;
  int n = maxramp - 1;
  while (n > 1) {
    const int half = n / 2;
    lo = keys[lo + half] < v ? lo + half : lo;
    n -= half;
  }
  return 1 + lo + (keys[lo] < v ? 1 : 0);
}

void load(const unsigned char* ramp, int n) {
  std::memcpy(s.ct, ramp, static_cast<std::size_t>(n) * sizeof(entry));
  s.ntab = n;
  s.sorted = true;
  for (int k = 2; k < n; ++k)
    if (!(s.ct[k - 1].value <= s.ct[k].value)) s.sorted = false;
  for (int k = 1; k < maxramp; ++k) s.keys[k - 1] = k < n ? s.ct[k].value : HUGE_VALF;
  s.keys[maxramp - 1] = HUGE_VALF;
  s.buckets = 0;
  if (s.sorted && n >= 3) {
    const float low = s.ct[1].value;
    const float high = s.ct[n - 1].value;
    const float scale = static_cast<float>(nbuckets) / (high - low);
    if (std::isfinite(low) && std::isfinite(high) && high > low && std::isfinite(scale) && scale > 0) {
      s.buckets = nbuckets;
      s.bucketlow = low;
      s.bucketscale = scale;
      for (int b = 0; b < nbuckets; ++b) s.bucketstart[b] = bisect(low + static_cast<float>(b) / scale);
    }
  }
  for (int k = 1; k <= n; ++k) {
    const entry& lo = s.ct[k < n ? k - 1 : n - 1];
    const entry& up = s.ct[k < n ? k : n - 1];
    s.brackets[k] = {lo.value,
                     up.value - lo.value,
                     {lo.red, lo.green, lo.blue},
                     {up.red - lo.red, up.green - lo.green, up.blue - lo.blue}};
  }
}

}  // namespace ramp

void lookup(unsigned char* pixel, float v) {
  const ramp::state& r = ramp::s;
  if (r.ntab < 1 || !std::isfinite(v)) {
    std::memcpy(pixel, ramp::white, sizeof ramp::white);
    return;
  }
  ramp::colour(r.brackets[r.sorted ? ramp::find(v) : ramp::linear(v)], v, pixel);
}
