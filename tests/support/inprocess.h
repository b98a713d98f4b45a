// The server's own libraries driven in the test's process: a private X server, the server's display
// connection and application, and turns of its run loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "xserver.h"

// Xlib's display type, declared here so that Xlib's macros stay out of the tests' other headers.
struct _XDisplay;

namespace testsupport {

// Starts the private X server (see startxserver, which takes xvfbargs), opens the server's display
// connection, launches the application with a KETDelegate, and answers a second connection of the test's own
// for input and read-back. Fails the calling test (a gtest fatal failure) when any of it cannot be had. Call
// it once, before the first test.
void launchinprocess(_XDisplay*& probe, bool wm, int screenwidth = defaultwidth,
                     int screenheight = defaultheight, const std::vector<std::string>& xvfbargs = {});

// Launches the application with a KETDelegate, once the server's display connection is open (as
// launchinprocess does after opening it). Call it once.
void launchapplication();

// Turns the server's run loop in the default mode until done() holds or ms milliseconds have passed; answers
// done().
bool pump(const std::function<bool()>& done, int ms = 3000);

// The X window of slot's main window; 0 while the slot is closed.
unsigned long slotxid(int slot);

// The X window that has the keyboard focus, as seen through d.
unsigned long inputfocus(_XDisplay* d);

}  // namespace testsupport
