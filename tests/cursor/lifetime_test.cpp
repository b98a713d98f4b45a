// The operation when its window goes: destroyed by another client during it, or closed before it starts.

#include "fixture.h"

namespace cursortest {
namespace {

// A key press and release sent straight to a window, whichever window has the focus.
void sendkey(Display* d, unsigned long w, KeySym sym) {
  for (int type : {KeyPress, KeyRelease}) {
    XEvent ev{};
    ev.xkey.type = type;
    ev.xkey.display = d;
    ev.xkey.window = w;
    ev.xkey.root = DefaultRootWindow(d);
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = XKeysymToKeycode(d, sym);
    XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &ev);
  }
  XSync(d, False);
}

TEST_F(CursorOperation, AWindowDestroyedDuringTheOperationLeavesADefinedReply) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(1, 0.05f, 0.05f, 0.3f, 0.2f), 0);
  testing::internal::GetCapturedStderr();
  const unsigned long second = slotxid(1);
  const geometry other = geometryof(probe, second);
  for (bool text : {false, true}) {
    testing::internal::CaptureStderr();
    destroy(0);
    const bool made = create(0, 0.4f, 0.3f, 0.4f + 600.0f / 1440.0f, 0.3f + 400.0f / 1440.0f) == 0;
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made);
    cur = 0;
    ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(0); }));
    ASSERT_TRUE(placed(432, 400));
    pointat(300, 200);
    const unsigned long target = slotxid(0);
    const reply r = run(text, 0, 0, 0, 12, [&] {
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!showscrosshair(screenshot(d, target), 300, 200, false) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (text) {
        cursortest::syncwm(d);
        type(d, XK_t);
        // Taken by the waiting operation before the window goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      // Someone else destroys the window; then the pointer moves over the other slot's window, and keys are
      // typed there.
      XDestroyWindow(d, target);
      XSync(d, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      moveto(d, other, 10, 20);
      moveto(d, other, 30, 40);
      sendkey(d, second, XK_q);
      sendkey(d, second, XK_Return);
      XCloseDisplay(d);
    });
    settle(100);
    // The reply keeps the last position inside the view.
    EXPECT_FLOAT_EQ(r.xpos, 0.5f) << text;
    EXPECT_FLOAT_EQ(r.ypos, 200.0f / 600.0f) << text;
    EXPECT_EQ(gv[1]->window()->xid(), second);
    // A window system that closes the slot of a destroyed window ends the operation at the next event, as
    // a key without characters; one that keeps the slot open goes on taking keys from the other window.
    const std::vector<unsigned char> expected =
        gv[0] == nullptr ? (text ? std::vector<unsigned char>{'t', 0} : std::vector<unsigned char>{0})
                         : (text ? std::vector<unsigned char>{'t', 'q', 0} : std::vector<unsigned char>{'q'});
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.bytes[i], expected[i]) << text << " " << i;
    EXPECT_EQ(r.bytes[expected.size()], untouched) << text;
  }
}

TEST_F(CursorOperation, AWindowDestroyedWithNothingAfterItEndsTheOperation) {
  for (bool text : {false, true}) {
    if (gv[0] == nullptr) {
      testing::internal::CaptureStderr();
      const bool made = create(0, 0.4f, 0.3f, 0.4f + 600.0f / 1440.0f, 0.3f + 400.0f / 1440.0f) == 0;
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(made);
      cur = 0;
      ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(0); }));
      ASSERT_TRUE(placed(432, 400));
    }
    // The pointer rests outside the window, so its going brings no crossing event either: nothing follows the
    // destruction, and the wait must end by itself.
    pointat(700, 200);
    const unsigned long target = slotxid(0);
    const reply r = run(text, 0, 0, 0, 12, [&] {
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      // The crosshair's vertical line stands outside the view; its horizontal one shows the operation
      // waiting.
      const auto waiting = [&] {
        const screenshot shot(d, target);
        return ink(shot, 5, 200) && ink(shot, 595, 200);
      };
      while (!waiting() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      XDestroyWindow(d, target);
      XSync(d, False);
      XCloseDisplay(d);
    });
    EXPECT_EQ(gv[0], nullptr) << text;
    EXPECT_FLOAT_EQ(r.xpos, 700.0f / 600.0f) << text;
    EXPECT_FLOAT_EQ(r.ypos, 200.0f / 600.0f) << text;
    EXPECT_EQ(r.bytes[0], 0) << text;
    EXPECT_EQ(r.bytes[1], untouched) << text;
  }
}

TEST_F(CursorOperation, WithTheCurrentSlotClosedTheReplyComesAtOnce) {
  cur = 3;  // slot 0 stays open, and key; slot 3 has no window
  for (bool text : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    const reply r = run(text, cursoropt::rubberband, 0.5f, 0.5f, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(r.xpos, 0.0f);
    EXPECT_EQ(r.ypos, 0.0f);
    EXPECT_EQ(r.bytes[0], 0);
    EXPECT_EQ(r.bytes[1], untouched);
    EXPECT_NE(r.log.find("hx5:cursor: slot 3 has no window"), std::string::npos) << r.log;
    EXPECT_EQ(closingline(r.log),
              text ? "hx5:...cursor op ended 0.000 0.000 ' '\n" : "hx5:...cursor op ended 0.000 0.000 ''\n");
  }
  EXPECT_EQ(cv[0]->opts(), 0);  // no other slot's overlay was touched
}

}  // namespace
}  // namespace cursortest
