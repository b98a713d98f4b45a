// The server's own libraries driven in the test's process.

#include "inprocess.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform.h"
#include "windows.h"

// Last: Xlib's macros (None, Bool) would break the test framework's headers.
#include <X11/Xlib.h>

namespace testsupport {

void launchinprocess(Display*& probe, bool wm, int screenwidth, int screenheight,
                     const std::vector<std::string>& xvfbargs) {
  startxserver(wm, screenwidth, screenheight, xvfbargs);
  ASSERT_TRUE(platform::opendisplay());
  // A null name makes Xlib read DISPLAY, which startxserver has set by now.
  probe = XOpenDisplay(nullptr);
  ASSERT_NE(probe, nullptr);
  launchapplication();
}

void launchapplication() {
  // Static, because the application is handed its address and goes on using it after this call
  // returns.
  static KETDelegate delegate;
  platform::application::sharedApplication().setDelegate(&delegate);
  platform::application::sharedApplication().finishLaunching();
}

bool pump(const std::function<bool()>& done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < until) platform::runonce(platform::defaultmode, 20);
  // Asked once more, so that a condition met during the last turn still counts after the time is
  // up; done therefore runs again even after it has held.
  return done();
}

unsigned long slotxid(int slot) {
  return gv[slot] != nullptr ? gv[slot]->window()->xid() : 0;
}

unsigned long inputfocus(Display* d) {
  Window f = 0;
  int revert = 0;
  // The answer can also be None (0) or PointerRoot (1), which are not windows.
  XGetInputFocus(d, &f, &revert);
  return f;
}

}  // namespace testsupport
