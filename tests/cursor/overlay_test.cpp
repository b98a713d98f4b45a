// What the window shows while the operation waits: the crosshair and the rubber band following the pointer,
// exposures repaired, a close request held until the end, and the bell.

#include "fixture.h"

#include <X11/XKBlib.h>

namespace cursortest {
namespace {

TEST_F(CursorOperation, CrosshairAndRubberBandFollowThePointerThenAreGone) {
  // A plot under the crosshair: the overlay must not disturb it.
  cairo_set_source_rgba(gc[0]->context(), 0, 0, 1, 1);
  cairo_rectangle(gc[0]->context(), 400, 300, 100, 50);
  cairo_fill(gc[0]->context());
  pointat(50, 50);
  const unsigned long win = slotxid(0);
  const geometry at = g;
  bool first = false;
  bool second = false;
  bool firstgone = false;
  bool plotkept = false;
  const reply r = run(true, cursoropt::rubberband | 0x100, 0.25f, 0.1f, 12, [&] {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto waitfor = [&](const std::function<bool(const screenshot&)>& shown) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < until) {
        const screenshot s(d, win);
        if (shown(s)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    moveto(d, at, 300, 200);
    first = waitfor([](const screenshot& s) { return showscrosshair(s, 300, 200, true); });
    moveto(d, at, 100, 300);
    second = waitfor([](const screenshot& s) { return showscrosshair(s, 100, 300, true); });
    {
      const screenshot s(d, win);
      firstgone = !ink(s, 300, 100) && !ink(s, 500, 200);
      // The plot shows through beside the lines.
      plotkept = s.at(450, 330) == 0x0000ffu && s.at(460, 310) == 0x0000ffu;
    }
    cursortest::syncwm(d);
    type(d, XK_a);
    type(d, XK_b);
    type(d, XK_Return);
    XCloseDisplay(d);
  });
  EXPECT_TRUE(first) << "no crosshair and band through (300, 200) while the operation waited";
  EXPECT_TRUE(second) << "the crosshair did not follow the pointer to (100, 300)";
  EXPECT_TRUE(firstgone);
  EXPECT_TRUE(plotkept);
  EXPECT_FLOAT_EQ(r.xpos, 100.0f / 600.0f);
  EXPECT_FLOAT_EQ(r.ypos, 0.5f);
  EXPECT_EQ(r.bytes[0], 97);
  EXPECT_EQ(r.bytes[1], 98);
  EXPECT_EQ(r.bytes[2], 0);
  EXPECT_EQ(r.bytes[3], untouched);
  // Right-aligned in a field as wide as the stored bytes, the zero byte included.
  EXPECT_EQ(closingline(r.log), "hx5:...cursor op ended 0.167 0.500 ' ab'\n");
  EXPECT_NEAR(ox, 0.1041667f, 1e-7);
  EXPECT_FLOAT_EQ(ox * width, 150.0f);
  EXPECT_FLOAT_EQ(oy * width, 60.0f);
  EXPECT_EQ(cv[0]->opts(), cursoropt::rubberband);

  // The next display pass takes the crosshair away; the band bit alone draws nothing.
  settle(100);
  const screenshot after(probe, win);
  EXPECT_TRUE(blank(after, 100, 300));
  EXPECT_EQ(after.at(100, 10), 0xffffffu);
  EXPECT_EQ(after.at(10, 300), 0xffffffu);
  EXPECT_EQ(after.at(450, 330), 0x0000ffu);
}

// Asks the window manager to close a window, as its close button does.
void wmclose(Display* d, unsigned long w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(d, False);
}

TEST_F(CursorOperation, RedisplayGoesOnAndACloseRequestWaitsUntilTheEnd) {
  pointat(300, 200);
  const unsigned long win = slotxid(0);
  const geometry at = g;
  bool before = false;
  bool covered = false;
  bool repaired = false;
  const reply r = run(false, 0, 0, 0, 12, [&] {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto waitfor = [&](const std::function<bool()>& shown) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!shown() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return shown();
    };
    before = waitfor([&] { return showscrosshair(screenshot(d, win), 300, 200, false); });
    // A window laid over ours and taken away again: the exposure is repaired while the operation waits.
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d, DefaultScreen(d));
    const Window cover = XCreateWindow(d, DefaultRootWindow(d), at.x, at.y, static_cast<unsigned>(at.w),
                                       static_cast<unsigned>(at.h), 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, cover);
    XSync(d, False);
    covered = waitfor([&] { return screenshot(d, win).at(450, 330) == 0x000000u; });
    XDestroyWindow(d, cover);
    XSync(d, False);
    repaired = waitfor([&] {
      const screenshot s(d, win);
      return s.at(450, 330) == 0xffffffu && showscrosshair(s, 300, 200, false);
    });
    // The close button: the window manager's request waits for the end of the operation.
    cursortest::syncwm(d);
    wmclose(d, win);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    type(d, XK_c);
    XCloseDisplay(d);
  });
  EXPECT_TRUE(before);
  EXPECT_TRUE(covered);
  EXPECT_TRUE(repaired) << "the exposed window was not repainted during the operation";
  EXPECT_EQ(r.bytes[0], 'c');
  EXPECT_FLOAT_EQ(r.xpos, 0.5f);
  ASSERT_NE(gv[0], nullptr) << "the window closed during the operation";
  testing::internal::CaptureStderr();
  const bool closed = pump([] { return gv[0] == nullptr; });
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_NE(lines.find("hx5:KETView: will close.\n"), std::string::npos) << lines;
}

TEST_F(CursorOperation, BitOneRingsTheBellOnce) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(probe, &opcode, &event, &error, &major, &minor));
  ASSERT_TRUE(XkbSelectEvents(probe, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask));
  XSync(probe, False);
  auto bells = [&] {
    XSync(probe, False);
    int n = 0;
    while (XPending(probe) > 0) {
      XEvent ev;
      XNextEvent(probe, &ev);
      if (ev.type == event && reinterpret_cast<XkbEvent*>(&ev)->any.xkb_type == XkbBellNotify) ++n;
    }
    return n;
  };
  bells();
  pointat(300, 200);
  for (const auto& [opts, rings] : {std::pair{cursoropt::bell, 1}, std::pair{cursoropt::rubberband, 0}}) {
    type(probe, XK_a);
    run(false, opts, 0, 0);
    platform::syncdisplay();
    EXPECT_EQ(bells(), rings) << opts;
    EXPECT_EQ(cv[0]->opts(), opts);
  }
  XkbSelectEvents(probe, XkbUseCoreKbd, XkbBellNotifyMask, 0);
}

}  // namespace
}  // namespace cursortest
