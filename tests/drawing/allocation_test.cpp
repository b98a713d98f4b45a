// Drawing when memory runs out: an allocation that fails part way through a record throws std::bad_alloc out
// of pathop (the dispatcher answers the request), and the next record must still draw the right picture. This
// program replaces operator new so that a test can make the Nth allocation from now on fail.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "fixture.h"
#include "reference.h"
#include "workers.h"

namespace {

// Allocations still to go before the one that fails; 0 when none is to fail.
long failafter = 0;

void* allocate(std::size_t n) {
  if (failafter > 0 && --failafter == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
// The forms that give null instead of throwing, so that every allocation and release goes one way.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

// A bitmap larger than any other in this program, in slot 1, so that the scratch storage of drawing must
// grow for it whatever ran before.
constexpr int mw = 1000;
constexpr int mh = 700;

class DrawingMemory : public drawingtest::slot {
 protected:
  void SetUp() override {
    slot::SetUp();
    big.setSx(static_cast<float>(mw));
    big.setSy(static_cast<float>(mw));
    gv[1] = &big;
    gc[1] = platform::bitmap::create(mw, mh);
    ASSERT_NE(gc[1], nullptr);
    gcprep(gc[1]->context());
    cur = 1;
  }
  void TearDown() override {
    failafter = 0;
    gv[1] = nullptr;
    gc[1].reset();
    slot::TearDown();
  }

  static void white(cairo_t* cr) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  KETView big;
};

// A record of three wide dashed segments between far points, whose pieces beside the bitmap mark rows to be
// sampled, then many points more at its last point, so that the point storage must grow too. Every
// allocation of it, one after another, is made to fail in turn; after each failure the slot's context still
// draws, and a record of another stroke, then the record drawn again, give the library's pictures exactly.
TEST_F(DrawingMemory, AFailedAllocationLeavesTheNextStrokesPictureRight) {
  std::vector<float> x = {-2500.0f, 1900.0f, -800.0f, 1500.0f};
  std::vector<float> y = {-900.0f, 1200.0f, 300.0f, -2000.0f};
  constexpr int lwidth = 2000, lstyle = 5;
  const std::vector<float> rx = x, ry = y;
  x.resize(3000, x.back());
  y.resize(3000, y.back());
  std::vector<float> px(x.size()), py(y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    px[i] = x[i] / mw;
    py[i] = y[i] / mw;
  }
  // The library's picture, from the same single-precision products that the server forms.
  std::unique_ptr<platform::bitmap> ref = platform::bitmap::create(mw, mh);
  ASSERT_NE(ref, nullptr);
  gcprep(ref->context());
  white(ref->context());
  std::vector<float> sx(rx.size()), sy(ry.size());
  for (std::size_t i = 0; i < rx.size(); ++i) {
    sx[i] = static_cast<float>(mw) * px[i];
    sy[i] = static_cast<float>(mw) * py[i];
  }
  drawingref::stroke(ref->context(), sx.data(), sy.data(), static_cast<int>(sx.size()), lwidth, lstyle, 0, 0,
                     0);
  ref->flush();
  // And a band across the bitmap, slightly slanted, whose rows are nearly all converted whole: where rows
  // that a failed stroke marked for sampling were left marked, it comes out differently.
  const float bx[] = {-3000.0f / mw, 4000.0f / mw}, by[] = {300.0f / mw, 420.0f / mw};
  std::unique_ptr<platform::bitmap> band = platform::bitmap::create(mw, mh);
  ASSERT_NE(band, nullptr);
  gcprep(band->context());
  white(band->context());
  const float bsx[] = {static_cast<float>(mw) * bx[0], static_cast<float>(mw) * bx[1]};
  const float bsy[] = {static_cast<float>(mw) * by[0], static_cast<float>(mw) * by[1]};
  drawingref::stroke(band->context(), bsx, bsy, 2, 301, 1, 0, 0, 0);
  band->flush();

  st(1, 0, 0, {{0, 0, 0}});
  auto record = [&] {
    style(lstyle, lwidth, 0, 0, nullptr);
    pathop(false, static_cast<int>(px.size()), px.data(), py.data());
  };
  // Each try runs in a child process, which starts with this one's drawing state, where this bitmap has
  // never been drawn in, so that its nth allocation is the nth of a first stroke. It exits with what it saw.
  enum outcome { nofailure, drawsright, contextfailed, drawswrong };
  auto attempt = [&](long n) {
    white(gc[1]->context());
    failafter = n;
    bool failed = false;
    try {
      record();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    failafter = 0;
    if (!failed) return nofailure;
    if (cairo_status(gc[1]->context()) != CAIRO_STATUS_SUCCESS) return contextfailed;
    white(gc[1]->context());
    style(1, 301, 0, 0, nullptr);
    pathop(false, 2, bx, by);
    gc[1]->flush();
    if (drawingref::compare(gc[1]->data(), band->data(), mw, mh, band->stride()).pixels != 0)
      return drawswrong;
    white(gc[1]->context());
    record();
    gc[1]->flush();
    const drawingref::difference d = drawingref::compare(gc[1]->data(), ref->data(), mw, mh, ref->stride());
    return d.pixels == 0 ? drawsright : drawswrong;
  };
  // A pool that an earlier test started is stopped before forking, since its threads would not exist in a
  // child; each child starts threads of its own at its first banded stroke.
  workers::resize(workers::size());
  int failures = 0;
  for (long n = 1; n < 10000; ++n) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(attempt(n));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "allocation " << n;
    const int seen = WEXITSTATUS(status);
    if (seen == nofailure) break;
    ++failures;
    EXPECT_NE(seen, contextfailed) << "allocation " << n << " failed and left the context in an error state";
    EXPECT_NE(seen, drawswrong) << "allocation " << n << " failed and the next stroke's picture is wrong";
  }
  // The bitmap is larger than any before it, so its storage had to grow.
  EXPECT_GT(failures, 0);
}

// An error of the drawing library sticks to a context, which then draws nothing more: the next record asks
// the bitmap for its context again and draws through a fresh one, with the slot's settings.
TEST_F(DrawingMemory, AContextInAnErrorStateIsReplacedAndDraws) {
  st(1, 0, 0, {{0, 0, 0}});
  cur = 0;
  cairo_t* broken = gc[0]->context();
  cairo_restore(broken);  // a restore without a save puts the context into an error state
  ASSERT_NE(cairo_status(broken), CAIRO_STATUS_SUCCESS);
  fi(0, {10, 20, 20, 10}, {10, 10, 20, 20});
  EXPECT_EQ(cairo_status(gc[0]->context()), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(pixel(15, 15), 0xff000000u);
  cairo_restore(gc[0]->context());
  dr(1, 1, 0, {10, 60}, {100.5f, 100.5f});
  EXPECT_EQ(pixel(30, 100), 0xff000000u);
  EXPECT_EQ(pixel(30, 102), drawingtest::white);
}

}  // namespace
