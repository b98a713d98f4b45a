// What the demo, hx5play and the product tests need of the X server beside the hx5 server itself: a private
// Xvfb, the server's windows found by their titles, their pixels read back into PNG files, and a pointer
// and keyboard driven through the XTEST extension.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _XDisplay;

namespace hx5host {
class session;
}

namespace snap {

// An X connection, closed when the owner goes.
struct displayclose {
  void operator()(_XDisplay* d) const;
};
using display = std::unique_ptr<_XDisplay, displayclose>;

// Opens the display that DISPLAY names; null with message set when that fails.
display open(std::string& message);

// A private Xvfb of 1920 by 1080 pixels at 24 bits, started for this process and ended with it (also when
// this process dies). Its display number is reported by Xvfb itself, so none is guessed.
class xvfb {
 public:
  xvfb() = default;
  ~xvfb();
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;
  // Starts it and points DISPLAY at it. False with message set when it cannot be started within a few
  // seconds (or the program is missing).
  bool start(std::string& message);
  // The display name, as ":<n>".
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;    // the Xvfb process
  std::string name_;  // its display
};

// A window of the server: its slot, its title and its X id.
struct window {
  int slot = 0;           // 0..4, from the title "KET <slot+1> - ..."
  std::string title;      // the whole title
  unsigned long xid = 0;  // the X window
};

// The windows that process pid shows (any process when pid is 0 or less), in slot order; with unmapped, also
// those that are not on the screen (yet: a window manager maps a new window a moment after its client).
std::vector<window> windowsof(_XDisplay* d, pid_t pid, bool unmapped = false);

// Waits up to ms for the window of slot to show; its X id, or 0.
unsigned long waitforslot(_XDisplay* d, pid_t pid, int slot, int ms);

// Has the server answer one request (gd) through the raw buffer, which stays out of a trace: it has then
// handled everything that came before. False when the exchange failed.
bool roundtrip(hx5host::session& s);

// Reads the window's own picture back from the X server and writes it to path as a PNG, whatever covers the
// window on the screen: for the read the window is redirected off the screen (the Composite extension) and
// its owner asked to repaint it whole. settle, when given, is called once the repaint has been asked for and
// returns when the owner has drawn it (for an hx5 server: after it has answered two requests); the picture is
// read in any case until two reads a little apart agree. Without the Composite extension, what the screen
// shows of the window is read. Empty on success, otherwise what went wrong.
std::string writepng(_XDisplay* d, unsigned long xid, const std::string& path,
                     const std::function<void()>& settle = {});

// The size of the window's content in pixels.
bool contentsize(_XDisplay* d, unsigned long xid, int& w, int& h);

// Moves the pointer to (x, y) of the window's content, counted from its lower left with y up, through XTEST.
bool pointto(_XDisplay* d, unsigned long xid, int x, int y);

// Presses and releases the key of keysym sym through XTEST. False when XTEST or the key is missing.
bool presskey(_XDisplay* d, unsigned long sym);

// Listens on d for key presses in the windows and for their unmapping or end, beside their owner, which
// goes on handling its own input.
void listen(_XDisplay* d, const std::vector<window>& windows);

// Waits up to ms for an event that listen() asked for: the first character of a pressed key, 0 for a key
// without one or any other event (a window unmapped or gone), -1 when none came in time.
int nextevent(_XDisplay* d, int ms);

// Compares two PNG files pixel by pixel: empty when they are equal, otherwise how they differ.
std::string comparepng(const std::string& a, const std::string& b);

}  // namespace snap
