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

// Where window w's content lies on the root window (x from the left, y down from the top) and its size, as
// connection d sees it; all zero when w cannot be read.
struct geometry {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};
geometry geometryof(Display* d, Window w);

// What the X server shows in window w, read once through d. at(x, y) counts from the content's lower left,
// y up, and answers 0xRRGGBB, or white outside the window or when it could not be read.
class screenshot {
 public:
  screenshot(Display* d, Window w);
  ~screenshot();
  screenshot(const screenshot&) = delete;
  screenshot& operator=(const screenshot&) = delete;
  unsigned long at(int x, int y) const;

 private:
  XImage* image_ = nullptr;  // the window's pixels; null when they could not be read
  int w_ = 0;                // its width
  int h_ = 0;                // its height
};

// The pixel of window w at (x, y), counted from its lower left with y up, as 0xRRGGBB; 0xDEAD when it cannot
// be read.
unsigned long shownpixel(Window w, int x, int y);

// Sends window w, through d, what a window manager's close button sends (WM_DELETE_WINDOW), after a round
// trip.
void askclose(Display* d, Window w);

// The whole content of a file; empty when it cannot be read.
std::string readfile(const std::string& path);

// How often what occurs in text.
std::size_t occurrences(const std::string& text, const std::string& what);

}  // namespace testsupport
