// What an er sends to the screen, counted as the uploads and fills that go by a relay between the server's
// connection and Xvfb: a page still white from its last erase (a new window's, once shown) sends nothing
// again, one that was drawn on is sent white.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/shmproto.h>

#include "drawing.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"
#include "xprobe.h"
#include "xrelay.h"

namespace {

using namespace testsupport;

xrelay* relay = nullptr;  // between the server's connection and Xvfb
int shmopcode = 0;        // MIT-SHM's major opcode, 0 without it

struct environment : ::testing::Environment {
  void SetUp() override {
    relay = relayedxserver();
    ASSERT_TRUE(platform::opendisplay());
    launchapplication();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int event = 0;
    int error = 0;
    if (!XQueryExtension(d, "MIT-SHM", &shmopcode, &event, &error)) shmopcode = 0;
    XCloseDisplay(d);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// The requests that send a page's pixels to the X server or fill them there.
long sent() {
  return relay->requests(X_PutImage) + relay->requests(X_PolyFillRectangle) +
         (shmopcode != 0 ? relay->requests(shmopcode, X_ShmPutImage) : 0);
}

void pass() {
  for (int round = 0; round < 3; ++round) {
    platform::syncdisplay();
    for (int i = 0; i < 5; ++i) platform::runonce(platform::defaultmode, 5);
  }
}

TEST(Erase, AWhitePageSendsNothingAgainAndAPageDrawnOnIsSentWhite) {
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.35f), 0);
  cur = 0;
  ASSERT_EQ(flush(0), 0);
  pass();
  const long shown = sent();
  ASSERT_EQ(erase(0), 0);
  ASSERT_EQ(flush(0), 0);
  pass();
  EXPECT_EQ(sent() - shown, 0) << "the new window's white page was sent again";

  const float planes[] = {1, 0, 1, 0, 1, 0};
  ASSERT_EQ(style(1, 5, 1, 2, planes), 0);
  const float x[] = {0.05f, 0.3f}, y[] = {0.1f, 0.1f};
  pathop(false, 2, x, y);
  ASSERT_EQ(flush(0), 0);
  pass();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(screenshot(d, slotxid(0)).at(150, 102), 0x000000u) << "the stroke";
  const long drawn = sent();
  ASSERT_EQ(erase(0), 0);
  ASSERT_EQ(flush(0), 0);
  pass();
  EXPECT_GE(sent() - drawn, 1) << "the page drawn on was not sent again";
  EXPECT_EQ(screenshot(d, slotxid(0)).at(150, 102), 0xffffffu) << "the stroke after er";
  // Erased once more with nothing drawn since, it sends nothing.
  const long erased = sent();
  ASSERT_EQ(erase(0), 0);
  ASSERT_EQ(flush(0), 0);
  pass();
  EXPECT_EQ(sent() - erased, 0);
  XCloseDisplay(d);
  destroy(0);
}

}  // namespace
