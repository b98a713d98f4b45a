// Plot windows on an X server without a window manager: no title bar, and the key window through
// XSetInputFocus and XRaiseWindow.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "inprocess.h"
#include "platform.h"
#include "windows.h"

#include <X11/Xlib.h>

namespace {

using namespace testsupport;

Display* probe = nullptr;  // the test's own connection

struct environment : ::testing::Environment {
  void SetUp() override { launchinprocess(probe, false, 1440, 900); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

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

TEST(NoWindowManager, NoTitleBarAndFocusByXSetInputFocus) {
  EXPECT_FLOAT_EQ(width, 1440.0f);
  EXPECT_FLOAT_EQ(height, 900.0f);
  testing::internal::CaptureStderr();
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.4f), 0);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("hx5:create: 144.000 144.000 576.000 432.000 menu 0.000\n"), std::string::npos)
      << lines;
  ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(0) && gv[0]->window()->isKeyWindow(); }));

  // Without a frame the window lies exactly where it was asked to, and the overlay is as tall as the view.
  Window child = 0;
  int x = 0;
  int y = 0;
  XTranslateCoordinates(probe, slotxid(0), DefaultRootWindow(probe), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 144);
  EXPECT_EQ(y, 900 - 144 - 432);
  EXPECT_FLOAT_EQ(static_cast<float>(cv[0]->bounds().h), 432.0f);

  ASSERT_EQ(create(1, 0.3f, 0.2f, 0.6f, 0.5f), 0);
  ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(1) && gv[1]->window()->isKeyWindow(); }));
  EXPECT_FALSE(gv[0]->window()->isKeyWindow());
  EXPECT_TRUE(above(slotxid(1), slotxid(0)));
  ASSERT_EQ(create(0, 0, 0, 0, 0), 0);
  ASSERT_TRUE(pump([] { return inputfocus(probe) == slotxid(0) && gv[0]->window()->isKeyWindow(); }));
  EXPECT_TRUE(above(slotxid(0), slotxid(1)));
  EXPECT_FALSE(gv[1]->window()->isKeyWindow());
  EXPECT_EQ(destroy(0), 0);
  EXPECT_EQ(destroy(1), 0);
}

}  // namespace
