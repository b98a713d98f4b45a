// Reading back what a server under test shows on the private X server: its windows, their properties and
// their pixels, through a connection of the test's own.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The test's own connection to the X server that DISPLAY names, opened at the first call (after
// startxserver()). X errors on it are ignored: windows come and go while a test reads them, and a read of one
// just gone finds nothing. Null when no X server can be reached.
Display* probe();

// Polls done every 20 ms until it holds or ms milliseconds have passed; answers its last value.
bool waitfor(const std::function<bool()>& done, int ms = 5000);

// The 32-bit items of window w's property name of the given type, after a round trip; empty when it is unset.
std::vector<unsigned long> cardinals(Window w, const char* name, Atom type);

// Window w's _NET_WM_NAME; empty when it is unset.
std::string netwmname(Window w);

// The top-level windows of process pid that the window manager lists, in its order.
std::vector<Window> windowsof(pid_t pid);

// The first of them, or 0.
Window windowof(pid_t pid);

// The one of them titled title, or 0.
Window titled(pid_t pid, const std::string& title);

// The pixel of window w at (x, y), counted from its lower left with y up, as 0xRRGGBB; 0xDEAD when it cannot
// be read.
unsigned long shownpixel(Window w, int x, int y);

// The whole content of a file; empty when it cannot be read.
std::string readfile(const std::string& path);

// How often what occurs in text.
std::size_t occurrences(const std::string& text, const std::string& what);

}  // namespace testsupport
