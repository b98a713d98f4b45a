// Plot windows on an X server without a window manager: no title bar, and the key window through
// XSetInputFocus and XRaiseWindow.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform.h"
#include "windows.h"
#include "xserver.h"

#include <X11/Xlib.h>

namespace {

Display* probe = nullptr;  // the test's own connection

struct environment : ::testing::Environment {
  void SetUp() override {
    testsupport::startxserver(false, 1440, 900);
    ASSERT_TRUE(platform::opendisplay());
    probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    static KETDelegate delegate;
    platform::application::sharedApplication().setDelegate(&delegate);
    platform::application::sharedApplication().finishLaunching();
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

bool pump(const std::function<bool()>& done, int ms = 3000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < until) platform::runonce(platform::defaultmode, 20);
  return done();
}

Window focus() {
  Window f = 0;
  int revert = 0;
  XGetInputFocus(probe, &f, &revert);
  return f;
}

unsigned long xid(int slot) {
  return gv[slot]->window()->xid();
}

// Whether a lies above b among the root's children.
bool above(Window a, Window b) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  XQueryTree(probe, DefaultRootWindow(probe), &root, &parent, &children, &n);
  int ia = -1;
  int ib = -1;
  for (unsigned i = 0; i < n; ++i) {
    if (children[i] == a) ia = static_cast<int>(i);
    if (children[i] == b) ib = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return ia > ib && ib >= 0;
}

TEST(nowm, notitlebarandfocusbyxsetinputfocus) {
  EXPECT_FLOAT_EQ(width, 1440.0f);
  EXPECT_FLOAT_EQ(height, 900.0f);
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.4f), 0);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("hx5:create: 144.000 144.000 576.000 432.000 menu 0.000\n"), std::string::npos)
      << lines;
  ASSERT_TRUE(pump([] { return focus() == xid(0) && gv[0]->window()->isKeyWindow(); }));

  // Without a frame the window lies exactly where it was asked to, and the overlay is as tall as the view.
  Window child = 0;
  int x = 0;
  int y = 0;
  XTranslateCoordinates(probe, xid(0), DefaultRootWindow(probe), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 144);
  EXPECT_EQ(y, 900 - 144 - 432);
  EXPECT_FLOAT_EQ(static_cast<float>(cv[0]->bounds().h), 432.0f);

  ASSERT_EQ(create(1, 0.3f, 0.2f, 0.6f, 0.5f), 0);
  ASSERT_TRUE(pump([] { return focus() == xid(1) && gv[1]->window()->isKeyWindow(); }));
  EXPECT_FALSE(gv[0]->window()->isKeyWindow());
  EXPECT_TRUE(above(xid(1), xid(0)));
  ASSERT_EQ(create(0, 0, 0, 0, 0), 0);
  ASSERT_TRUE(pump([] { return focus() == xid(0) && gv[0]->window()->isKeyWindow(); }));
  EXPECT_TRUE(above(xid(0), xid(1)));
  EXPECT_FALSE(gv[1]->window()->isKeyWindow());
  EXPECT_EQ(destroy(0), 0);
  EXPECT_EQ(destroy(1), 0);
}

}  // namespace
