// A private X server for one test program.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The screen that test programs get unless they ask for another.
inline constexpr int defaultwidth = 2560;
inline constexpr int defaultheight = 1440;

// Starts this process's private X server (Xvfb, one screen of screenwidth by screenheight pixels at 24 bits;
// its display number is reported through -displayfd, so none is guessed) and, when wm is true, the openbox
// window manager on it, and points DISPLAY at it. xvfbargs go to Xvfb after its own, for an X server that
// lacks something (-extension RENDER). Both end when the test program exits, or dies. Ends the program with
// a message when either cannot be started within a few seconds. Call it once, before the first test.
void startxserver(bool wm = false, int screenwidth = defaultwidth, int screenheight = defaultheight,
                  const std::vector<std::string>& xvfbargs = {});

}  // namespace testsupport
