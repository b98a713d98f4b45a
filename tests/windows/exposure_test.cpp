// Exposures of a window's picture, counted as the copies into the window that go by a relay between the
// server's connection and Xvfb, without a window manager: the exposure of a window's mapping comes before
// the first picture is copied in and needs no copy of its own, one that comes after a copy is answered with
// one.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <cstdlib>

#include "inprocess.h"
#include "platform.h"
#include "windows.h"
#include "xrelay.h"

namespace {

using namespace testsupport;

xrelay* relay = nullptr;  // between the server's connection and Xvfb

struct environment : ::testing::Environment {
  void SetUp() override {
    relay = relayedxserver();
    ASSERT_TRUE(platform::opendisplay());
    launchapplication();
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

long copies() {
  return relay->requests(X_CopyArea);
}

// Turns of the loop until every event that the X server has sent by now has been served: a round trip
// brings them in, and the turns after it serve them and draw what they ask for.
void settle() {
  for (int round = 0; round < 3; ++round) {
    platform::syncdisplay();
    for (int i = 0; i < 5; ++i) platform::runonce(platform::defaultmode, 5);
  }
}

TEST(Exposures, TheMappingsIsPaintedByTheFirstPictureAndALaterOneIsCopiedOnce) {
  const long before = copies();
  ASSERT_EQ(create(0, 0.1f, 0.1f, 0.5f, 0.35f), 0);
  settle();
  EXPECT_EQ(copies() - before, 1) << "the first picture, and the mapping's exposure copied again";

  // Another client clears the window with exposures: the X server makes them after the first copy.
  Display* other = XOpenDisplay(std::getenv("DISPLAY"));
  ASSERT_NE(other, nullptr);
  const long shown = copies();
  XClearArea(other, slotxid(0), 0, 0, 0, 0, True);
  XSync(other, False);
  settle();
  EXPECT_EQ(copies() - shown, 1) << "an exposure after the picture was shown";
  XCloseDisplay(other);
  destroy(0);
  settle();
}

}  // namespace
