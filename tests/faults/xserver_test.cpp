// Faults of the window system: the X server goes away, and other clients close, destroy or unmap the
// server's windows.

#include "fixture.h"

namespace faults {
namespace {

// ---------------------------------------------------------------------------------------------------------
// The X server goes away

TEST(XServerGone, WhileIdleEndsWithOneLineAndStatus1) {
  ownxserver x;
  ASSERT_FALSE(x.display().empty()) << "cannot start Xvfb";
  logfile log;
  hx5host::session s;
  {
    displayenv d(x.display());
    ASSERT_TRUE(s.start(logged(log)));
  }
  ASSERT_EQ(open(s, 0), 0);
  ASSERT_EQ(line(s), 0);
  x.stop();
  const int status = endstatus(s, 3000);
  EXPECT_TRUE(exitedwith(status, 1)) << "wait status " << status;
  EXPECT_EQ(log.count("hx5:Lost the connection to the X server, exiting\n"), 1);
  expectdiagnostics(log);
  expectnameskept(s.name());
  s.stop();
}

TEST(XServerGone, InsideCursorOperationEndsWithOneLineAndStatus1) {
  ownxserver x;
  ASSERT_FALSE(x.display().empty()) << "cannot start Xvfb";
  logfile log;
  hx5host::session s;
  {
    displayenv d(x.display());
    ASSERT_TRUE(s.start(logged(log)));
  }
  if (!cursorserved(s)) GTEST_SKIP() << "this server does not serve the cursor requests yet";
  ASSERT_EQ(open(s, 0), 0);
  startcursor(s);
  // The operation waits for the user; it neither answers nor spins.
  EXPECT_EQ(s.awaitpost(300).code, errc::timeout);
  expectidle(s.pid());
  x.stop();
  const int status = endstatus(s, 3000);
  EXPECT_TRUE(exitedwith(status, 1)) << "wait status " << status;
  EXPECT_EQ(log.count("hx5:Lost the connection to the X server, exiting\n"), 1);
  expectnameskept(s.name());
  s.stop();
}

// Another client kills the server's connection through one of its windows (what xkill does).
TEST(XServerGone, ConnectionKilledThroughAWindowEndsWithStatus1) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  XKillClient(probe, w);
  XSync(probe, False);
  const int status = endstatus(s, 3000);
  EXPECT_TRUE(exitedwith(status, 1)) << "wait status " << status;
  EXPECT_EQ(log.count("hx5:Lost the connection to the X server, exiting\n"), 1);
  s.stop();
}

// ---------------------------------------------------------------------------------------------------------
// Other clients act on the server's windows

// Drawing requests go on while the close request arrives; once the slot is closed they draw nowhere and
// still answer, and the slot can be opened again.
TEST(WindowManager, CloseRequestInTheMiddleOfDrawing) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  ASSERT_EQ(open(s, 1, {0.3f, 0.05f, 0.5f, 0.2f}), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  ASSERT_EQ(request([&](std::int32_t& r) { return s.er(0, r); }), 0);
  ASSERT_EQ(line(s), 0);
  testsupport::askclose(probe, w);
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(line(s), 0);
    ASSERT_EQ(flush(s), 0);
    closed = std::isnan(aspect(s, 0));
  }
  ASSERT_TRUE(closed) << "the close request never reached the server";
  EXPECT_EQ(log.count("hx5:KETView: will close.\n"), 1);
  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(0, r); }), -1);
  EXPECT_GT(aspect(s, 1), 0.0f) << "the other slot is untouched";
  EXPECT_EQ(open(s, 0), 0);
  EXPECT_EQ(line(s), 0);
  EXPECT_GT(aspect(s, 0), 0.0f);
  expectdiagnostics(log);
}

// Any client may destroy any window. The server takes a window destroyed behind its back as closed: the slot
// empties as for a close request, requests go on being answered, and the slot can be opened again.
TEST(WindowManager, WindowDestroyedBehindTheServersBack) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  ASSERT_EQ(line(s), 0);
  XDestroyWindow(probe, w);
  XSync(probe, False);
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(line(s), 0);
    ASSERT_EQ(flush(s), 0);
    ASSERT_EQ(request([&](std::int32_t& r) { return s.er(0, r); }), 0);
    closed = std::isnan(aspect(s, 0));
  }
  ASSERT_TRUE(closed) << "the server never noticed";
  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(0, r); }), -1);
  EXPECT_EQ(open(s, 0), 0);
  EXPECT_EQ(line(s), 0);
  EXPECT_EQ(flush(s), 0);
  EXPECT_GT(aspect(s, 0), 0.0f);
  EXPECT_TRUE(running(s.pid()));
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// An unmapped window keeps its slot: drawing goes on into the bitmap and shows again once it is mapped.
TEST(WindowManager, UnmappedWindowKeepsItsSlot) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitfor([&] { return viewable(probe, w); }));
  const float before = aspect(s, 0);
  XUnmapWindow(probe, w);
  XSync(probe, False);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(line(s), 0);
    EXPECT_EQ(flush(s), 0);
  }
  EXPECT_EQ(aspect(s, 0), before);
  XMapWindow(probe, w);
  XSync(probe, False);
  EXPECT_TRUE(waitfor([&] { return viewable(probe, w); }));
  EXPECT_EQ(flush(s), 0);
  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(0, r); }), 0);
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace faults
