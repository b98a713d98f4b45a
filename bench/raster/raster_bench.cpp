// Raster resampling speed: a 1000 by 1000 grid resampled to 1280 by 768 pixels through a 256-entry ramp, by
// the server and by the plain reference loop in the same run, on a smooth field and on noise, the server's at
// 1, 2, 4 and 8 threads and on every CPU. Prints pixels per second, the ratios, the machine's load and
// whether the bytes are identical; exits 1 when they are not.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "raster.h"
#include "reference.h"
#include "windows.h"
#include "workers.h"

namespace {

namespace wire = hx5::wire;

constexpr int gridside = 1000;
constexpr int imagewidth = 1280;
constexpr int imageheight = 768;
constexpr float scale = 1024;  // the view's pixels per plot unit
constexpr int rounds = 5;

// A 256-entry ramp from dark blue through green to yellow and white, values 0 to 255.
std::vector<reference::entry> makeramp() {
  std::vector<reference::entry> r(256);
  for (int k = 0; k < 256; ++k) {
    const float t = static_cast<float>(k) / 255.0f;
    r[k] = {static_cast<float>(k), t * t, std::sqrt(t), 0.5f + 0.5f * std::cos(6.0f * t)};
  }
  return r;
}

// Sends the header for the whole 1280 by 768 image, plot and data rectangles alike.
int sendheader(const std::vector<reference::entry>& ramp) {
  std::vector<unsigned char> rq(wire::rh::bytes(ramp.size()));
  wire::store<std::int16_t>(rq.data(), wire::hdr::window, 0);
  wire::store<std::int32_t>(rq.data(), wire::rh::iw, gridside);
  wire::store<std::int32_t>(rq.data(), wire::rh::ih, gridside);
  const float right = (imagewidth - 1) / scale;
  const float top = (imageheight - 1) / scale;
  for (const std::size_t at : {wire::rh::xpmn, wire::rh::ypmn, wire::rh::xdmn, wire::rh::ydmn})
    wire::store<float>(rq.data(), at, 0.0f);
  wire::store<float>(rq.data(), wire::rh::xpmx, right);
  wire::store<float>(rq.data(), wire::rh::xdmx, right);
  wire::store<float>(rq.data(), wire::rh::ypmx, top);
  wire::store<float>(rq.data(), wire::rh::ydmx, top);
  wire::store<std::int32_t>(rq.data(), wire::rh::ntab, static_cast<std::int32_t>(ramp.size()));
  std::memcpy(rq.data() + wire::rh::ramp, ramp.data(), ramp.size() * sizeof(reference::entry));
  return raster(0, true, rq.data(), static_cast<int>(ramp.size()));
}

// Sends values [from, to) of the grid in chunks of at most 1000 values.
int sendgrid(const std::vector<float>& z, std::size_t from, std::size_t to) {
  std::vector<unsigned char> rq(wire::rd::bytes(1000));
  int answer = 0;
  for (std::size_t k = from; k < to; k += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, to - k);
    wire::store<std::int16_t>(rq.data(), wire::hdr::window, 0);
    wire::store<std::int16_t>(rq.data(), wire::hdr::count, static_cast<std::int16_t>(n));
    std::memcpy(rq.data() + wire::rd::values, z.data() + k, n * 4);
    answer |= raster(0, false, rq.data(), static_cast<int>(n));
  }
  return answer;
}

// The one-, five- and fifteen-minute load averages.
std::string loadaverage() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

template <typename F>
double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The pool sizes measured: 1, 2, 4 and 8 threads, and every CPU the process may use.
std::vector<int> poolsizes(int all) {
  std::vector<int> sizes;
  for (const int n : {1, 2, 4, 8})
    if (n < all) sizes.push_back(n);
  sizes.push_back(all);
  return sizes;
}

// Times the reference loop and the server's on grid z, the server's at each pool size, in alternating rounds
// and best of each; false when the bytes of any differ from the reference's.
bool compare(const char* name, const std::vector<reference::entry>& ramp, const std::vector<float>& z,
             int all) {
  if (sendheader(ramp) != 0) {  // loads the ramp for both loops
    std::fprintf(stderr, "raster_bench: the header was refused\n");
    return false;
  }
  const imagelayout g = *pending();
  const std::size_t bytes = static_cast<std::size_t>(g.bw) * g.bh * 4;
  const std::vector<int> sizes = poolsizes(all);
  std::vector<unsigned char> fast(bytes), slow(bytes);
  std::vector<double> tfast(sizes.size(), 1e30);
  double tslow = 1e30;
  bool same = true;
  for (int k = 0; k < rounds; ++k) {
    tslow =
        std::min(tslow, seconds([&] {
                   reference::resample(g, z.data(), ramp.data(), static_cast<int>(ramp.size()), slow.data());
                 }));
    for (std::size_t n = 0; n < sizes.size(); ++n) {
      workers::resize(sizes[n]);
      resample(g, z.data(), fast.data());  // starts the threads outside the timing
      tfast[n] = std::min(tfast[n], seconds([&] { resample(g, z.data(), fast.data()); }));
      same = same && fast == slow;
    }
  }
  const double pixels = static_cast<double>(g.bw) * g.bh;
  std::printf("%-7s %dx%d grid -> %dx%d pixels: reference %.1f Mpixel/s, %s\n", name, g.iw, g.ih, g.bw, g.bh,
              pixels / tslow / 1e6, same ? "bytes identical at every thread count" : "BYTES DIFFER");
  for (std::size_t n = 0; n < sizes.size(); ++n)
    std::printf("%-7s   %2d threads (%2d bands): server %7.1f Mpixel/s, %6.2f ms, ratio %6.2f\n", name,
                sizes[n], resamplebands(g, sizes[n]), pixels / tfast[n] / 1e6, tfast[n] * 1e3,
                tslow / tfast[n]);

  // The whole image through the requests, on every CPU: the header, all chunks but the last, and the
  // completing chunk, which resamples and draws; best of the same number of rounds.
  double theader = 1e30, tchunks = 1e30, tlast = 1e30;
  for (int k = 0; k < rounds; ++k) {
    theader = std::min(theader, seconds([&] { sendheader(ramp); }));
    tchunks = std::min(tchunks, seconds([&] { sendgrid(z, 0, z.size() - 1000); }));
    tlast = std::min(tlast, seconds([&] { sendgrid(z, z.size() - 1000, z.size()); }));
  }
  std::printf(
      "%-7s through the requests: header %.2f ms, 999 chunks %.2f ms, completing chunk %.2f ms "
      "(resampling %.2f ms, drawing the rest)\n",
      name, theader * 1e3, tchunks * 1e3, tlast * 1e3, tfast.back() * 1e3);
  return same;
}

}  // namespace

int main() {
  KETView view;
  view.setSx(scale);
  view.setSy(scale);
  gv[0] = &view;
  wvis[0] = 1;
  gc[0] = platform::bitmap::create(imagewidth, imageheight);
  gcprep(gc[0]->context());

  const auto ramp = makeramp();
  std::vector<float> smooth(static_cast<std::size_t>(gridside) * gridside);
  std::vector<float> noise(smooth.size());
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> unit(0, 1);
  for (int r = 0; r < gridside; ++r)
    for (int c = 0; c < gridside; ++c) {
      const std::size_t k = static_cast<std::size_t>(r) * gridside + c;
      smooth[k] = 127.5f + 120.0f * std::sin(0.011f * static_cast<float>(c)) *
                               std::cos(0.007f * static_cast<float>(r));
      noise[k] = 260.0f * unit(rng) - 2.0f;
    }
  // The machine is shared: its load, read before and after, says how far the figures at many threads can be
  // trusted.
  const int all = workers::size();
  std::printf("%d CPUs may be used; load average %s before\n", all, loadaverage().c_str());
  const bool ok = compare("smooth", ramp, smooth, all) & compare("noise", ramp, noise, all);
  std::printf("load average %s after\n", loadaverage().c_str());

  gc[0].reset();
  gv[0] = nullptr;
  wvis[0] = 0;
  return ok ? 0 : 1;
}
