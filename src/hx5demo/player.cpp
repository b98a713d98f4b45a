// The cursor step: a user at the display points into the upper panel of window 1 and presses a key to mark a
// point, q to end; on a private display the demo plays that user itself through XTEST.

#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "demo.h"
#include "snap.h"

namespace hx5demo {

hx5host::keyanswer demo::ask(float ax, float ay, int x, int y, unsigned long key, const char* snapshot) {
  hx5host::keyanswer k;
  if (!synthetic_) {
    check(s_.cc(hx5host::cursoropt::rubberband, ax, ay, k), "cc");
    return k;
  }
  if (!snap::pointto(x_.get(), win_, x, y)) throw failure{"cannot move the pointer into window 1"};
  std::atomic<bool> done{false};
  hx5host::status st;
  std::thread asking([&] {
    st = s_.cc(hx5host::cursoropt::rubberband, ax, ay, k);
    done = true;
  });
  bool pressed = true;
  for (int tries = 0; !done && tries < 40; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (done) break;
    if (tries == 0 && snapshot != nullptr) {
      const std::string path = out_ + "/" + snapshot;
      if (const std::string e = snap::writepng(x_.get(), win_, path); e.empty()) pngs_.push_back(path);
    }
    // The pointer again, in case the first move came before the window was ready for it.
    snap::pointto(x_.get(), win_, x, y);
    pressed = snap::presskey(x_.get(), key);
    if (!pressed) break;
    for (int w = 0; w < 10 && !done; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The request's own time-out ends the wait at the latest.
  asking.join();
  if (!pressed) throw failure{"the X server cannot give key presses (no XTEST extension)"};
  check(st, "cc");
  return k;
}

void demo::cursorstep() {
  // cr on an open slot makes it current again without erasing it.
  std::int32_t result = 0;
  check(s_.cr(0, {0.03f, 0.16f, 0.47f, 0.47f}, result), "cr");
  expect(result, "cr");
  if (synthetic_) {
    win_ = snap::waitforslot(x_.get(), s_.pid(), 0, 5000);
    if (win_ == 0) throw failure{"window 1 does not show on the display"};
    int w = 0, h = 0;
    snap::contentsize(x_.get(), win_, w, h);
    const int px0 = static_cast<int>(top_.x0 * w), px1 = static_cast<int>(top_.x1 * w);
    const int py0 = static_cast<int>(top_.y0 * w), py1 = static_cast<int>(top_.y1 * w);
    targets_ = {{px0 + (px1 - px0) * 3 / 10, py0 + (py1 - py0) * 7 / 10, XK_m},
                {px0 + (px1 - px0) * 7 / 10, py0 + (py1 - py0) * 3 / 10, XK_q}};
    j_.say("cursor: pointer and keys given through XTEST on the private display");
  } else {
    j_.say("cursor: point into window 1 (\"KET 1\") and press a key to mark a point; q ends");
  }
  float ax = static_cast<float>((top_.x0 + top_.x1) / 2);
  float ay = static_cast<float>((top_.y0 + top_.y1) / 2);
  for (int n = 1;; ++n) {
    const std::size_t step = static_cast<std::size_t>(n - 1);
    const bool scripted = synthetic_ && step < targets_.size();
    if (synthetic_ && !scripted) throw failure{"the cursor step did not end on q"};
    const hx5host::keyanswer k = scripted
                                     ? ask(ax, ay, targets_[step].x, targets_[step].y, targets_[step].key,
                                           step == 1 ? "window1-cursor.png" : nullptr)
                                     : ask(ax, ay, 0, 0, 0, nullptr);
    expect(k.result, "cc");
    const std::string key = k.key >= 0x21 && k.key < 0x7f ? std::string("'") + static_cast<char>(k.key) + "'"
                                                          : std::to_string(k.key);
    j_.say("cursor " + std::to_string(n) + ": key " + key + " at " +
           fmt("plot (%.4f, %.4f)", k.xpos, k.ypos) +
           fmt(", data (%.3f, %.3f)", top_.dx(k.xpos), top_.dy(k.ypos)));
    if (k.key == 'q') break;
    mark(k.xpos, k.ypos);
    ax = k.xpos;
    ay = k.ypos;
  }
}

bool demo::connect(std::string& message) {
  x_ = snap::open(message);
  return static_cast<bool>(x_);
}

}  // namespace hx5demo
