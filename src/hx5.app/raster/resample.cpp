// Resampling: the grid's values to one coloured pixel each, in bands of rows on the worker threads.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "internal.h"
#include "workers.h"

namespace {

// The fewest pixels worth a band of their own on another thread: about the work of waking one.
constexpr long long bandpixels = 16384;

// The most bytes of row buffers that the worker threads may take beyond the one the image's limit counts.
constexpr long long maxbandbytes = 64ll << 20;

// The grid cell that the sampling position f falls in, counted along a side of n nodes: trunc(f) when f is a
// number at least 0 and the cell has a node beyond it, otherwise -1.
inline int cell(float f, int n) {
  if (!(f >= 0.0f && f < 2147483648.0f)) return -1;
  const int c = static_cast<int>(f);
  return c < n - 1 ? c : -1;
}

// What the bands of one resampling share; see resample.
struct sampling {
  const imagelayout& g;   // the image's geometry
  const float* zdat;      // its grid values
  unsigned char* pixels;  // its pixels, the top row first
  const int* col;         // each column's grid cell, or -1 outside the data
  const float* wx;        // each column's weight of the cell's right node
  const float* ax;        // and of its left node
  float* rows;            // a row buffer of g.iw values for each participant
  int bands;              // the number of bands the rows are split into
};

// Resamples band b of the job at context, one of job.bands runs of consecutive image rows, using the row
// buffer of participant p.
void samplerows(void* context, int b, int p) {
  const sampling& job = *static_cast<const sampling*>(context);
  const imagelayout& g = job.g;
  const int iw = g.iw;
  const int bw = g.bw;
  const std::size_t rowbytes = static_cast<std::size_t>(bw) * 4;
  float* const row = job.rows + static_cast<std::size_t>(p) * iw;
  const float ystep = g.bh > 1 ? (g.ypmx - g.ypmn) / static_cast<float>(g.bh - 1) : 0.0f;
  const float yspan = g.ydmx - g.ydmn;
  const float ycells = static_cast<float>(g.ih - 1);
  const bool colours = ramp::s.ntab > 0;
  const int from = static_cast<int>(static_cast<long long>(g.bh) * b / job.bands);
  const int to = static_cast<int>(static_cast<long long>(g.bh) * (b + 1) / job.bands);
  for (int i = from; i < to; ++i) {
    unsigned char* out = job.pixels + static_cast<std::size_t>(g.bh - 1 - i) * rowbytes;
    const float y = g.ypmn + static_cast<float>(i) * ystep;
    const float fy = (y - g.ydmn) / yspan * ycells;
    const int r = cell(fy, g.ih);
    if (r < 0 || !colours) {
      for (int j = 0; j < bw; ++j) std::memcpy(out + 4 * j, ramp::white, sizeof ramp::white);
      continue;
    }
    const float wy = fy - static_cast<float>(r);
    const float ay = 1.0f - wy;
    const float* z0 = job.zdat + static_cast<std::size_t>(r) * iw;
    const float* z1 = z0 + iw;
    for (int k = 0; k < iw; ++k) row[k] = ay * z0[k] + wy * z1[k];

    // Neighbouring pixels mostly share a bracket, so the last one is tried first.
    int k = 1;
    for (int j = 0; j < bw; ++j) {
      unsigned char* px = out + 4 * j;
      const int c = job.col[j];
      if (c < 0) {
        std::memcpy(px, ramp::white, sizeof ramp::white);
        continue;
      }
      const float v = job.ax[j] * row[c] + job.wx[j] * row[c + 1];
      if (!std::isfinite(v)) {
        std::memcpy(px, ramp::white, sizeof ramp::white);
        continue;
      }
      if (!ramp::s.sorted)
        k = ramp::linear(v);
      else if (!ramp::holds(k, v))
        k = ramp::find(v);
      ramp::colour(ramp::s.brackets[k], v, px);
    }
  }
}

}  // namespace

namespace image {

int bands(long long rows, long long pixels, int threads) {
  if (threads <= 1) return 1;
  const long long most = std::min<long long>({rows, pixels / bandpixels, 4ll * threads});
  return static_cast<int>(std::max<long long>(most, 1));
}

long long resamplebytes(int iw, int bw) {
  return 4ll * iw + (bw > 0 ? 12ll * bw : 0);
}

}  // namespace image

bool resample(const imagelayout& g, const float* zdat, unsigned char* pixels) {
  if (g.bw <= 0 || g.bh <= 0) return true;
  const int iw = g.iw;
  const int bw = g.bw;

  // The horizontal sampling is the same for every row, so each column's cell and weights are found once. The
  // header counts this storage, with one row buffer, in the image's limit (resamplebytes).
  std::unique_ptr<int[]> col(new (std::nothrow) int[static_cast<std::size_t>(bw)]);
  std::unique_ptr<float[]> wx(new (std::nothrow) float[static_cast<std::size_t>(bw) * 2]);
  if (!col || !wx) return false;
  float* const ax = wx.get() + bw;
  const float xstep = bw > 1 ? (g.xpmx - g.xpmn) / static_cast<float>(bw - 1) : 0.0f;
  const float xspan = g.xdmx - g.xdmn;
  const float xcells = static_cast<float>(iw - 1);
  for (int j = 0; j < bw; ++j) {
    const float x = g.xpmn + static_cast<float>(j) * xstep;
    const float fx = (x - g.xdmn) / xspan * xcells;
    col[j] = cell(fx, iw);
    wx[j] = col[j] < 0 ? 0.0f : fx - static_cast<float>(col[j]);
    ax[j] = 1.0f - wx[j];
  }

  // Rows are independent of each other, so bands of them may run on the worker threads with the bytes of one
  // thread. Each thread needs a row buffer of its own; when those cannot be had, the caller does every row
  // with the one the limit counts.
  const int threads = workers::size();
  int bands = resamplebands(g, threads);
  std::unique_ptr<float[]> rows;
  if (bands > 1 && static_cast<long long>(threads - 1) * iw * 4 <= maxbandbytes)
    rows.reset(new (std::nothrow) float[static_cast<std::size_t>(iw) * threads]);
  if (!rows) {
    bands = 1;
    rows.reset(new (std::nothrow) float[static_cast<std::size_t>(iw)]);
    if (!rows) return false;
  }
  sampling job{g, zdat, pixels, col.get(), wx.get(), ax, rows.get(), bands};
  workers::run(bands, samplerows, &job);
  return true;
}

int resamplebands(const imagelayout& g, int threads) {
  return image::bands(g.bh, static_cast<long long>(g.bw) * g.bh, threads);
}
