// A plain transcription of the resampling and the colour ramp, one pixel at a time with a linear ramp search
// and nothing worked out in advance. It is the baseline that the server's resampling must match byte for
// byte, in the tests and in the benchmark.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "raster.h"

namespace reference {

// One ramp entry: value, red, green, blue.
struct entry {
  float value;
  float red;
  float green;
  float blue;
};

// The low byte of p rounded to the nearest integer, ties to even; 0 where no long integer holds it.
inline unsigned char tobyte(float p) {
  const double d = p;
  if (!(std::fabs(d) < 2147483648.0)) return 0;
  return static_cast<unsigned char>(std::lrint(d) & 0xFF);
}

inline void white(unsigned char* px) {
  px[0] = 0;
  px[1] = px[2] = px[3] = 0xFF;
}

// The colour of v under the ramp ct of ntab entries.
inline void lookup(const entry* ct, int ntab, unsigned char* px, float v) {
  if (ntab < 1 || !std::isfinite(v)) {
    white(px);
    return;
  }
  int i = 1;
  while (i < ntab && !(ct[i].value >= v)) ++i;
  const int lower = i < ntab ? i - 1 : ntab - 1;
  const int upper = i < ntab ? i : ntab - 1;
  const float d = ct[upper].value - ct[lower].value;
  float t = v - ct[lower].value;
  if (d > 0) t = t / d;
  const float lo[3] = {ct[lower].red, ct[lower].green, ct[lower].blue};
  const float up[3] = {ct[upper].red, ct[upper].green, ct[upper].blue};
  px[0] = 0;
  for (int k = 0; k < 3; ++k) {
    const float c = lo[k] + t * (up[k] - lo[k]);
    px[1 + k] = tobyte(255.0f * c);
  }
}

// The grid cell of position f along n nodes, or -1 outside the data.
inline int cell(float f, int n) {
  if (!std::isfinite(f) || f < 0.0f || f >= 2147483648.0f) return -1;
  const int c = static_cast<int>(std::trunc(f));
  return c >= n - 1 ? -1 : c;
}

// Resamples zdat into pixels, exactly as the server must.
inline void resample(const imagelayout& g, const float* zdat, const entry* ct, int ntab,
                     unsigned char* pixels) {
  if (g.bw <= 0 || g.bh <= 0) return;
  std::vector<float> row(static_cast<std::size_t>(g.iw));
  const float ystep = g.bh == 1 ? 0.0f : (g.ypmx - g.ypmn) / static_cast<float>(g.bh - 1);
  const float xstep = g.bw == 1 ? 0.0f : (g.xpmx - g.xpmn) / static_cast<float>(g.bw - 1);
  for (int i = 0; i < g.bh; ++i) {
    unsigned char* out = pixels + static_cast<std::size_t>(g.bh - 1 - i) * static_cast<std::size_t>(g.bw) * 4;
    const float y = g.ypmn + static_cast<float>(i) * ystep;
    const float fy = (y - g.ydmn) / (g.ydmx - g.ydmn) * static_cast<float>(g.ih - 1);
    const int r = cell(fy, g.ih);
    if (r < 0) {
      for (int j = 0; j < g.bw; ++j) white(out + 4 * j);
      continue;
    }
    const float wy = fy - static_cast<float>(r);
    for (int k = 0; k < g.iw; ++k)
      row[k] = (1.0f - wy) * zdat[static_cast<std::size_t>(r) * g.iw + k] +
               wy * zdat[static_cast<std::size_t>(r + 1) * g.iw + k];
    for (int j = 0; j < g.bw; ++j) {
      const float x = g.xpmn + static_cast<float>(j) * xstep;
      const float fx = (x - g.xdmn) / (g.xdmx - g.xdmn) * static_cast<float>(g.iw - 1);
      const int c = cell(fx, g.iw);
      if (c < 0) {
        white(out + 4 * j);
        continue;
      }
      const float wx = fx - static_cast<float>(c);
      const float v = (1.0f - wx) * row[c] + wx * row[c + 1];
      lookup(ct, ntab, out + 4 * j, v);
    }
  }
}

}  // namespace reference
