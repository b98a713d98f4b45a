// The fixture of the tests that compare the server's strokes with the drawing library's own, one path per
// segment: a reference bitmap beside the slot's, both drawn from the same polylines, and how the two differ.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fixture.h"
#include "reference.h"

namespace drawingtest {

class Compare : public drawingtest::slot {
 protected:
  void SetUp() override {
    slot::SetUp();
    ref = platform::bitmap::create(bw, bh);
    ASSERT_NE(ref, nullptr);
    gcprep(ref->context());
    cairo_t* cr = ref->context();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }

  // Draws the polylines (points in pixels) both ways, each a request of its own, and returns how the
  // pictures differ.
  drawingref::difference draw(const std::vector<std::vector<float>>& xs,
                              const std::vector<std::vector<float>>& ys, int lwidth, int lstyle) {
    return drawboth(xs, ys, lwidth, lwidth, lstyle, false);
  }
  // The same with the polylines in one request and the first one firstwidth wide.
  drawingref::difference drawrequest(const std::vector<std::vector<float>>& xs,
                                     const std::vector<std::vector<float>>& ys, int firstwidth, int lwidth,
                                     int lstyle) {
    return drawboth(xs, ys, firstwidth, lwidth, lstyle, true);
  }
  // Where reference is false, only the server's picture is drawn.
  drawingref::difference drawboth(const std::vector<std::vector<float>>& xs,
                                  const std::vector<std::vector<float>>& ys, int firstwidth, int lwidth,
                                  int lstyle, bool onerequest, bool reference = true) {
    st(1, 0, 0, {{0.1f, 0.2f, 0.7f}, {0.9f, 0.5f, 0.0f}});
    std::vector<std::vector<float>> pxs(xs.size()), pys(ys.size());
    std::vector<pathrecord> records;
    for (std::size_t k = 0; k < xs.size(); ++k) {
      const int n = static_cast<int>(xs[k].size());
      std::vector<float>& px = pxs[k];
      std::vector<float>& py = pys[k];
      std::vector<float> rx(xs[k].size()), ry(ys[k].size());
      for (int i = 0; i < n; ++i) {
        px.push_back(xs[k][i] / bw);
        py.push_back(ys[k][i] / bw);
        // The same single-precision products that the server forms.
        rx[i] = static_cast<float>(bw) * px[i];
        ry[i] = static_cast<float>(bw) * py[i];
      }
      const int colour = static_cast<int>(k % 2);
      const int width = k == 0 ? firstwidth : lwidth;
      if (onerequest) {
        records.push_back({lstyle, width, colour, n, px.data(), py.data()});
      } else {
        style(lstyle, width, colour, 0, nullptr);
        pathop(false, n, px.data(), py.data());
      }
      if (reference) {
        drawingref::stroke(ref->context(), rx.data(), ry.data(), n, width, lstyle, colour ? 0.9 : 0.1,
                           colour ? 0.5 : 0.2, colour ? 0.0 : 0.7);
      }
    }
    if (onerequest) polylines(records.data(), static_cast<int>(records.size()));
    gc[0]->flush();
    ref->flush();
    return drawingref::compare(gc[0]->data(), ref->data(), bw, bh, gc[0]->stride());
  }

  // How the pictures differ pixel by pixel: specks past a butt end (see NoSpeckPastAButtEnd), left white here
  // and painted in a pen's colour at full strength by the library, and all other pixels that differ.
  struct mismatch {
    int specks = 0;
    int others = 0;
  };
  mismatch mismatches() const {
    // The two pen colours of draw, as pixels.
    const std::uint32_t pens[2] = {0xff1a33b3u, 0xffe68000u};
    mismatch m;
    for (int r = 0; r < bh; ++r) {
      for (int q = 0; q < bw; ++q) {
        std::uint32_t mine, theirs;
        std::memcpy(&mine, gc[0]->data() + static_cast<std::ptrdiff_t>(r) * gc[0]->stride() + 4 * q, 4);
        std::memcpy(&theirs, ref->data() + static_cast<std::ptrdiff_t>(r) * ref->stride() + 4 * q, 4);
        if (mine == theirs) continue;
        if (mine == drawingtest::white && (theirs == pens[0] || theirs == pens[1])) {
          ++m.specks;
        } else {
          ++m.others;
        }
      }
    }
    return m;
  }

  // Erases both pictures to white.
  void erase() {
    paintwhite();
    cairo_t* cr = ref->context();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
  }

  std::unique_ptr<platform::bitmap> ref;
};

}  // namespace drawingtest
