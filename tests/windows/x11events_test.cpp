// The input that the windows take: tracking areas, pointer and key events taken selectively in view
// coordinates, becoming key, and the end of the connection to the X server.

#include "x11fixture.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace x11test {
namespace {

TEST_F(WindowsX11, CursorAndTrackingOnTheMainWindows) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);
  ASSERT_EQ(create(2, 0.3f, 0.1f, 0.4f, 0.15f), 0);
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && managed(slotxid(2)); }));
  settle(200);
  const std::string lines = testing::internal::GetCapturedStderr();
  // Every view, main and overlay, gets one tracking area; each shown window rebuilds the cursor rectangles.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("hx5:KETView: tracking area update\n"), 4u);
  EXPECT_EQ(count("hx5:KETView: cursor rect update\n"), 4u);
  for (int s : {0, 2}) {
    EXPECT_EQ(gv[s]->trackingAreaCount(), 1u);
    EXPECT_EQ(cv[s]->trackingAreaCount(), 1u);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(probe, slotxid(s), &a));
    EXPECT_EQ(a.all_event_masks & (PointerMotionMask | EnterWindowMask | LeaveWindowMask),
              PointerMotionMask | EnterWindowMask | LeaveWindowMask);
  }
}

// Input as a user gives it, through XTEST on the test's own connection; it is queued for the server's
// connection before the call returns.
void movepointer(int rootx, int rooty) {
  XTestFakeMotionEvent(probe, DefaultScreen(probe), rootx, rooty, CurrentTime);
  XSync(probe, False);
}
void presskey(KeySym sym, bool down) {
  XTestFakeKeyEvent(probe, XKeysymToKeycode(probe, sym), down ? True : False, CurrentTime);
  XSync(probe, False);
}
void click() {
  XTestFakeButtonEvent(probe, 1, True, CurrentTime);
  XTestFakeButtonEvent(probe, 1, False, CurrentTime);
  XSync(probe, False);
}

TEST_F(WindowsX11, TrackedEventsAreTakenSelectivelyAndInViewCoordinates) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);  // 256 by 128 at root (256, 1440 - 256 - 128)
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && inputfocus(probe) == slotxid(0); }));
  settle(100);
  const geometry g = geometryof(probe, slotxid(0));
  movepointer(g.x + 300, g.y - 50);  // outside the window
  settle(100);

  // The pointer's position now, in the content's y-up coordinates.
  movepointer(g.x + 30, g.y + 28);
  settle(100);
  const platform::point p = gv[0]->window()->mouseLocationOutsideOfEventStream();
  EXPECT_EQ(p.x, 30);
  EXPECT_EQ(p.y, 100);

  // A click, then a move: the move is taken, the click stays queued; the window manager's close request
  // (its close button) waits too, so the window is still open after the key has been taken.
  click();
  movepointer(g.x + 100, g.y + 28);
  wmrequest(slotxid(0), "_NET_CLOSE_WINDOW");
  XSync(probe, False);
  settle(0);
  platform::event e = platform::nextevent(platform::track::move);
  EXPECT_EQ(e.kind, platform::track::move);
  EXPECT_EQ(e.window, gv[0]->window());
  EXPECT_EQ(e.location.x, 100);
  EXPECT_EQ(e.location.y, 100);

  // Keys: characters and the modifier flag; releases stay queued.
  presskey(XK_Shift_L, true);
  presskey(XK_a, true);
  presskey(XK_a, false);
  presskey(XK_Shift_L, false);
  presskey(XK_Return, true);
  presskey(XK_Return, false);
  e = platform::nextevent(platform::track::key);
  EXPECT_EQ(e.kind, platform::track::key);
  EXPECT_TRUE(e.modifier);
  EXPECT_EQ(e.characters, "");
  e = platform::nextevent(platform::track::key);
  EXPECT_FALSE(e.modifier);
  EXPECT_EQ(e.characters, "A");
  EXPECT_EQ(e.keysym, static_cast<unsigned long>(XK_A));
  // The overlay is redisplayed while the operation waits.
  cx = 50.0f / width;
  cy = 64.0f / width;
  cv[0]->setOpts(cursoropt::crosshair);
  cv[0]->setNeedsDisplay(true);
  e = platform::nextevent(platform::track::key);
  EXPECT_EQ(e.characters, "\r");
  EXPECT_FALSE(cv[0]->needsDisplay());
  XSync(probe, False);
  {
    const screenshot shown(probe, slotxid(0));
    EXPECT_TRUE(shown.at(50, 10) != 0xffffffu || shown.at(49, 10) != 0xffffffu);
  }
  ASSERT_NE(gv[0], nullptr);
  EXPECT_FALSE(gv[0]->window()->isClosed());
  cv[0]->setOpts(0);

  // Leaving and entering the window.
  movepointer(g.x - 20, g.y + 10);
  e = platform::nextevent(platform::track::exit | platform::track::enter);
  EXPECT_EQ(e.kind, platform::track::exit);
  movepointer(g.x + 5, g.y + 10);
  e = platform::nextevent(platform::track::exit | platform::track::enter);
  EXPECT_EQ(e.kind, platform::track::enter);
  platform::sendevent(e);

  // Back in the default mode the queued close request is served.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(pump([] { return gv[0] == nullptr; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hx5:KETView: will close.\n");
}

// The window manager maps a new window in its own time, and the pointer may move over it before the loop
// has served the mapping; a cursor operation begun meanwhile still gets that move, and with it the position
// where the pointer now is.
TEST_F(WindowsX11, AMoveOverANewWindowBeforeItsMappingIsServedIsTracked) {
  movepointer(0, 0);
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);  // 256 by 128
  // The requests go out; the events that come back are queued, not served.
  platform::syncdisplay();
  XWindowAttributes a{};
  for (int i = 0; i < 500 && XGetWindowAttributes(probe, slotxid(0), &a) && a.map_state != IsViewable; ++i)
    usleep(10000);
  ASSERT_EQ(a.map_state, IsViewable);
  const geometry g = geometryof(probe, slotxid(0));
  movepointer(g.x + 40, g.y + 30);

  // Were that move lost, the wait would last for ever: a later move elsewhere ends it, and shows in the
  // position.
  std::atomic<bool> taken = false;
  std::thread later([&taken, g] {
    for (int i = 0; i < 300 && !taken; ++i) usleep(10000);
    if (taken) return;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return;
    XTestFakeMotionEvent(d, DefaultScreen(d), g.x + 10, g.y + 10, CurrentTime);
    XCloseDisplay(d);
  });
  const platform::event e = platform::nextevent(platform::track::move, gv[0]->window());
  taken = true;
  later.join();
  EXPECT_EQ(e.kind, platform::track::move);
  EXPECT_EQ(e.window, gv[0]->window());
  EXPECT_EQ(e.location.x, 40);
  EXPECT_EQ(e.location.y, 128 - 30);
}

TEST_F(WindowsX11, BecomingKeyTellsTheFirstResponder) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.2f, 0.15f), 0);
  ASSERT_EQ(create(1, 0.3f, 0.1f, 0.4f, 0.15f), 0);
  ASSERT_TRUE(pump([] { return managed(slotxid(0)) && gv[1]->window()->isKeyWindow(); }));
  // Until the main view is its window's first responder, becoming key runs no host check.
  pid = getpid();
  testing::internal::CaptureStderr();
  setactive(0);
  const bool first = pump([] { return gv[0]->window()->isKeyWindow(); });
  const std::string before = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  EXPECT_EQ(before.find("became key window"), std::string::npos) << before;
  setactive(1);
  ASSERT_TRUE(pump([] { return gv[1]->window()->isKeyWindow(); }));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(gv[0]->window()->makeFirstResponder(gv[0]));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "hx5:KETView: first responder?\nhx5:KETView: became first responder!\n");
  // The overlay has drifted; becoming key lines it up with the main window again.
  cv[0]->window()->setFrameOrigin({5, 5});
  testing::internal::CaptureStderr();
  setactive(0);
  const bool key = pump([] { return gv[0]->window()->isKeyWindow(); });
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key);
  EXPECT_NE(lines.find("hx5:KETView: became key window!  (pid " + std::to_string(getpid()) + ")\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("went away"), std::string::npos);
  EXPECT_EQ(cv[0]->window()->frame().x, gv[0]->window()->frame().x);
  EXPECT_EQ(cv[0]->window()->frame().y, gv[0]->window()->frame().y);

  // With the host gone the server ends, with status 0.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(
      {
        pid = gone;
        gv[0]->becomeKeyWindow();
      },
      ::testing::ExitedWithCode(0), "became key window!  \\(pid [0-9]+\\)\nhx5:KET went away, so I will too");
  pid = 0;
}

TEST(X11Connection, ALostConnectionEndsTheProcessWithStatus1) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(
      {
        // The child's copy of the connection goes away as it would when the X server dies: its descriptor
        // is kept, and now ends in a socket whose other end is closed, so that reads find the end and writes
        // fail. Closing it instead would free its number for the next descriptor the child opens, which Xlib
        // would then wait on. The server ignores SIGPIPE, and so does the child.
        std::signal(SIGPIPE, SIG_IGN);
        for (int fd = 3; fd < 64; ++fd) {
          int type = 0;
          socklen_t len = sizeof type;
          int dead[2];
          if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
          if (socketpair(AF_UNIX, SOCK_STREAM, 0, dead) != 0) _exit(3);
          close(dead[1]);
          dup2(dead[0], fd);
          close(dead[0]);
        }
        for (;;) platform::runonce(platform::defaultmode, 100);
      },
      ::testing::ExitedWithCode(1), "hx5:Lost the connection to the X server");
}

}  // namespace
}  // namespace x11test
