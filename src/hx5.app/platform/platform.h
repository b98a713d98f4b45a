// The server's platform: the main run loop, the application object and the off-screen bitmaps.
//
// Everything here runs on the main thread only; nothing is locked.
#pragma once

#include <cairo.h>

#include <functional>
#include <memory>

namespace platform {

// ---------------------------------------------------------------------------------------------------------
// Run loop

// Run-loop modes, as bits, so that a source can be registered for several. The message port and the signal
// bridge serve the default mode only; the cursor operation runs the loop in the event-tracking mode, where the
// window system alone is served.
inline constexpr unsigned defaultmode = 1u;
inline constexpr unsigned trackingmode = 2u;
inline constexpr unsigned commonmodes = defaultmode | trackingmode;

// Registers the descriptor fd: fn runs on the main thread whenever fd is readable (or has hung up) while the
// loop runs in one of the given modes. pending, where given, is asked before every wait whether the source
// already holds work that was read earlier (events queued inside a client library); when it answers true, fn
// runs without waiting. One registration per descriptor; a second one for the same fd replaces the first.
void addsource(int fd, unsigned modes, std::function<void()> fn, std::function<bool()> pending = {});

// Forgets the descriptor's registration; safe to call from inside any callback, its own included.
void removesource(int fd);

// Adds a step that runs at the start of every turn, in every mode, in the order of registration: the display
// pass, which draws the views marked for display once per turn.
void addobserver(std::function<void()> fn);

// One turn of the loop in the given mode: the observers; then the callbacks of the sources registered for the
// mode that have work pending, or else one wait of at most timeoutms milliseconds (-1 for no limit) and the
// callbacks of those that became ready. A callback may run the loop again, in another mode. Returns false,
// without waiting, when no source is registered for the mode, since nothing could ever end the wait.
bool runonce(unsigned mode, int timeoutms);

// ---------------------------------------------------------------------------------------------------------
// Application object

// The application's delegate: told once when launching has finished, before the event loop runs.
class appdelegate {
 public:
  virtual ~appdelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
};

class application {
 public:
  // The one application object of the process.
  static application& sharedApplication();

  // Installs the delegate; the application does not own it.
  void setDelegate(appdelegate* delegate);

  // Tells the delegate that launching has finished.
  void finishLaunching();

  // The event loop: turns of the loop in the default mode until no source is left to wait on.
  void run();

  // Ends the process with status 0 from inside the event loop; does not return.
  [[noreturn]] void terminate(const void* sender);

 private:
  application() = default;
  appdelegate* delegate_ = nullptr;  // told when launching finishes; not owned
};

// ---------------------------------------------------------------------------------------------------------
// Off-screen bitmaps

// A slot's bitmap: 8 bits a component, premultiplied alpha, one pixel per point of its view. Its drawing
// context has the pixel grid as user space with the origin at the lower left and y pointing up; the rows of
// data() run from the top row down, as the drawing library stores them.
class bitmap {
 public:
  // The largest side, in pixels, that the rasteriser can hold, and the largest bitmap in bytes.
  static constexpr int maxside = 32767;
  static constexpr long long maxbytes = 1ll << 30;

  // A bitmap of w by h pixels, each side with its fraction dropped; null, with nothing allocated, when a side
  // is below one pixel, not a number, or the bitmap would exceed maxside or maxbytes, or when the drawing
  // library cannot make it.
  static std::unique_ptr<bitmap> create(double w, double h);

  ~bitmap();
  bitmap(const bitmap&) = delete;
  bitmap& operator=(const bitmap&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // The drawing context, y up. Never null.
  cairo_t* context() const { return cr_; }
  cairo_surface_t* surface() const { return surface_; }

  // Direct pixel access for code that writes pixels itself; call markdirty() afterwards.
  unsigned char* data() const;
  int stride() const;
  void markdirty() const;

  // Completes pending drawing so that data() shows it.
  void flush() const;

 private:
  bitmap(cairo_surface_t* surface, cairo_t* cr, int width, int height);
  cairo_surface_t* surface_;  // the pixels; owned
  cairo_t* cr_;               // drawing context on surface_, y up; owned
  int width_;                 // pixels
  int height_;                // pixels
};

}  // namespace platform
