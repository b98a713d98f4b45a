// A slot for drawing tests: an 800-pixel-wide view over an 800 by 600 bitmap, erased to white, as slot 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "drawing.h"
#include "windows.h"

namespace drawingtest {

inline constexpr int bw = 800;
inline constexpr int bh = 600;
inline constexpr std::uint32_t white = 0xffffffffu;

class slot : public ::testing::Test {
 protected:
  void SetUp() override {
    view.setSx(static_cast<float>(bw));
    view.setSy(static_cast<float>(bw));
    gv[0] = &view;
    gc[0] = platform::bitmap::create(bw, bh);
    ASSERT_NE(gc[0], nullptr);
    gc[0]->prepare(gcprep);
    cur = 0;
    paintwhite();
  }
  void TearDown() override {
    gv[0] = nullptr;
    gc[0].reset();
  }

  static void paintwhite() {
    cairo_t* cr = gc[0]->context();
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  // The pixel at column x and row y counted from the bottom, as 0xAARRGGBB.
  static std::uint32_t pixel(int x, int y) {
    gc[0]->flush();
    const unsigned char* row = gc[0]->data() + static_cast<std::ptrdiff_t>(bh - 1 - y) * gc[0]->stride();
    std::uint32_t v;
    std::memcpy(&v, row + 4 * x, sizeof v);
    return v;
  }

  // Every pixel, top row first.
  static std::vector<std::uint32_t> pixels() {
    gc[0]->flush();
    std::vector<std::uint32_t> out(static_cast<std::size_t>(bw) * bh);
    for (int r = 0; r < bh; ++r) {
      std::memcpy(&out[static_cast<std::size_t>(r) * bw],
                  gc[0]->data() + static_cast<std::ptrdiff_t>(r) * gc[0]->stride(),
                  4 * static_cast<std::size_t>(bw));
    }
    return out;
  }

  static int changed(const std::vector<std::uint32_t>& before) {
    const std::vector<std::uint32_t> now = pixels();
    int n = 0;
    for (std::size_t i = 0; i < now.size(); ++i) n += now[i] != before[i];
    return n;
  }

  // A dr record: the pen of the record, then the polyline, with points given in pixels.
  static void dr(int lwidth, int lstyle, int lcolor, const std::vector<float>& px,
                 const std::vector<float>& py) {
    std::vector<float> x(px.size());
    std::vector<float> y(py.size());
    for (std::size_t i = 0; i < px.size(); ++i) x[i] = px[i] / bw;
    for (std::size_t i = 0; i < py.size(); ++i) y[i] = py[i] / bw;
    style(lstyle, lwidth, lcolor, 0, nullptr);
    pathop(false, static_cast<int>(x.size()), x.data(), y.data());
  }

  // A fi record with corners in pixels.
  static void fi(int lcolor, const std::vector<float>& px, const std::vector<float>& py) {
    std::vector<float> x(px.size());
    std::vector<float> y(py.size());
    for (std::size_t i = 0; i < px.size(); ++i) x[i] = px[i] / bw;
    for (std::size_t i = 0; i < py.size(); ++i) y[i] = py[i] / bw;
    linecolor = lcolor;
    pathop(true, static_cast<int>(x.size()), x.data(), y.data());
  }

  // An st request with colours given as red, green, blue triples.
  static void st(int lstyle, int lwidth, int lcolor, const std::vector<std::vector<float>>& colours) {
    const std::size_t n = colours.size();
    std::vector<float> planes(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < 3; ++c) planes[c * n + i] = colours[i][c];
    }
    style(lstyle, lwidth, lcolor, static_cast<int>(n), planes.data());
  }

  KETView view;
};

}  // namespace drawingtest
