// Raster resampling speed: a 1000 by 1000 grid resampled to 1280 by 768 pixels through a 256-entry ramp, by
// the server and by the plain reference loop in the same run, on a smooth field and on noise. Prints pixels
// per second, the ratio, and whether the bytes are identical; exits 1 when they are not.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "hx5/wire.h"
#include "raster.h"
#include "reference.h"
#include "windows.h"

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

template <typename F>
double seconds(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times both loops on grid z, best of several alternating rounds; false when their bytes differ.
bool compare(const char* name, const std::vector<reference::entry>& ramp, const std::vector<float>& z) {
  if (sendheader(ramp) != 0) {  // loads the ramp for both loops
    std::fprintf(stderr, "raster_bench: the header was refused\n");
    return false;
  }
  const imagelayout g = *pending();
  const std::size_t bytes = static_cast<std::size_t>(g.bw) * g.bh * 4;
  std::vector<unsigned char> fast(bytes), slow(bytes);
  double tfast = 1e30, tslow = 1e30;
  for (int k = 0; k < rounds; ++k) {
    tslow =
        std::min(tslow, seconds([&] {
                   reference::resample(g, z.data(), ramp.data(), static_cast<int>(ramp.size()), slow.data());
                 }));
    tfast = std::min(tfast, seconds([&] { resample(g, z.data(), fast.data()); }));
  }
  // The whole image through the requests: the header, all chunks but the last, and the completing chunk,
  // which resamples and draws; best of the same number of rounds.
  double theader = 1e30, tchunks = 1e30, tlast = 1e30;
  for (int k = 0; k < rounds; ++k) {
    theader = std::min(theader, seconds([&] { sendheader(ramp); }));
    tchunks = std::min(tchunks, seconds([&] { sendgrid(z, 0, z.size() - 1000); }));
    tlast = std::min(tlast, seconds([&] { sendgrid(z, z.size() - 1000, z.size()); }));
  }
  const double pixels = static_cast<double>(g.bw) * g.bh;
  const bool same = fast == slow;
  std::printf(
      "%-7s %dx%d grid -> %dx%d pixels: reference %.1f Mpixel/s, server %.1f Mpixel/s, ratio %.2f, %s\n",
      name, g.iw, g.ih, g.bw, g.bh, pixels / tslow / 1e6, pixels / tfast / 1e6, tslow / tfast,
      same ? "bytes identical" : "BYTES DIFFER");
  std::printf(
      "%-7s through the requests: header %.2f ms, 999 chunks %.2f ms, completing chunk %.2f ms "
      "(resampling %.2f ms, drawing the rest)\n",
      name, theader * 1e3, tchunks * 1e3, tlast * 1e3, tfast * 1e3);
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
  const bool ok = compare("smooth", ramp, smooth) & compare("noise", ramp, noise);

  gc[0].reset();
  gv[0] = nullptr;
  wvis[0] = 0;
  return ok ? 0 : 1;
}
