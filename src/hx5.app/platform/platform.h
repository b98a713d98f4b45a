// The server's platform: the main run loop, the application object, the off-screen bitmaps and the window
// system (windows, views, the display pass and the events of the cursor operation) over Xlib and Cairo.
//
// Everything here runs on the main thread only; nothing is locked. No X header is included here, so that the
// rest of the server never sees Xlib's macros.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------------------------------------
// Run loop

// Run-loop modes, as bits, so that a source can be registered for several. The message port and the signal
// bridge serve the default mode only; the cursor operation runs the loop in the event-tracking mode, where
// the window system alone is served.
inline constexpr unsigned defaultmode = 1u;
inline constexpr unsigned trackingmode = 2u;
inline constexpr unsigned commonmodes = defaultmode | trackingmode;

// The most descriptors registered at once.
inline constexpr std::size_t maxsources = 16;

// The longest that a turn waits on one source alone, and so the longest that the other sources go unlooked
// at while that source keeps the loop busy (see addsource's direct).
inline constexpr int directms = 10;

// Registers the descriptor fd: fn runs on the main thread whenever fd is readable (or has hung up) while the
// loop runs in one of the given modes. pending, where given, is asked before every wait whether the source
// already holds work that was read earlier (events queued inside a client library); when it answers true, fn
// runs without waiting. One registration per descriptor; a second one for the same fd replaces the first.
// false, with one line, when maxsources are registered already. The registration's record is allocated here:
// std::bad_alloc when that memory cannot be had, with nothing registered. Turns of the loop allocate nothing.
//
// direct, where given, lets a turn wait on this source alone, which costs less than a wait on every source:
// a turn that would wait without limit in one of the source's modes, with nothing pending, calls direct
// instead when every source has been looked at within the last directms milliseconds. direct waits on the
// source for at most directms (less when a signal comes), serves what came, and answers whether anything
// came; when it answers false, the turn waits on every source as usual. One source of a mode should have it.
bool addsource(int fd, unsigned modes, std::function<void()> fn, std::function<bool()> pending = {},
               std::function<bool()> direct = {});

// Forgets the descriptor's registration; safe to call from inside any callback, its own included. Call it
// before the descriptor is closed: the loop's wait sets follow the open file, not its number.
void removesource(int fd);

// Adds a step that runs at the start of every turn, in every mode, in the order of registration: the display
// pass, which draws the views marked for display once per turn.
void addobserver(std::function<void()> fn);

// One turn of the loop in the given mode: the observers; then one wait of at most timeoutms milliseconds (-1
// for no limit; no wait at all when some source has work pending) and the callbacks of the sources registered
// for the mode that have work pending or became ready, in the order of registration. A callback may run the
// loop again, in another mode. Returns false, without waiting, when no source is registered for the mode,
// since nothing could ever end the wait.
bool runonce(unsigned mode, int timeoutms);

// The mode of the innermost turn now running; defaultmode outside any turn.
unsigned currentmode();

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

  // Sends what the windows have asked of the window system (titles, focus, stacking) to it now.
  void updateWindows();

 private:
  application() = default;
  appdelegate* delegate_ = nullptr;  // told when launching finishes; not owned
};

// ---------------------------------------------------------------------------------------------------------
// Off-screen bitmaps

// What changed in a picture of whole pixels, as a few boxes in device pixels (x right, y down from the top
// row). A box added is merged into one it overlaps much (when their bounding box is no larger than the two
// together, and a little), so that strokes drawn over each other cost one box; beyond maxboxes a new box
// joins the one that it grows least. The boxes may overlap. Holds no storage of its own, so that marking
// never allocates.
class damage {
 public:
  static constexpr int maxboxes = 8;
  struct box {
    int x0, y0;  // first column and row
    int x1, y1;  // one past the last
  };
  // Adds b clipped to a picture of w by h pixels; an empty box adds nothing.
  void add(box b, int w, int h);
  void clear() { count_ = 0; }
  bool empty() const { return count_ == 0; }
  int count() const { return count_; }
  const box& operator[](int i) const { return boxes_[i]; }

 private:
  box boxes_[maxboxes] = {};  // the first count_ hold the boxes
  int count_ = 0;             // boxes held
};

// A slot's bitmap: 8 bits a component, premultiplied alpha, one pixel per point of its view. Its drawing
// context has the pixel grid as user space with the origin at the lower left and y pointing up; the rows of
// data() run from the top row down, as the drawing library stores them.
//
// The address space that the server's own large storage, kept from one request to the next (a bitmap, a
// raster image in assembly), leaves free under the process's address-space limit. The window system's
// library allocates as events come in and cannot survive failing to (an event with no memory for its queue
// entry is taken for a lost connection), so its small allocations are given that room.
inline constexpr std::size_t headroom = 8u << 20;

// Whether bytes more of address space leave headroom free under the process's limit (RLIMIT_AS). True where
// there is no limit or what is in use cannot be read.
bool roomfor(std::size_t bytes);

// The bitmap owns its pixels, and the drawing library's surface and context only wrap them. Where the X
// server can read this process's memory, the pixels lie in a segment shared with it, from which uploads are
// read without a copy; context(), surface() and data() then wait for an upload that the server may still be
// reading before they hand the pixels out for drawing. A drawing that
// runs out of memory leaves the library's context, and often its surface, in an error state that they never
// leave, after which nothing would ever draw into the slot again; context() and surface() therefore make a
// context or surface found in an error state afresh over the same pixels, and a fresh context gets the flip
// and the drawing state that prepare() gave the first. While memory for that is lacking they answer the
// broken objects, on which every drawing does nothing, and try again at the next call.
class bitmap {
 public:
  // The largest side, in pixels, that the rasteriser can hold, and the largest bitmap in bytes.
  static constexpr int maxside = 32767;
  static constexpr long long maxbytes = 1ll << 30;

  // A bitmap of w by h pixels, each side with its fraction dropped, all transparent black; null, with
  // nothing allocated, when a side is below one pixel, not a number, or the bitmap would exceed maxside or
  // maxbytes, or when its memory (with the headroom beyond it) or the drawing library's objects cannot be
  // had.
  static std::unique_ptr<bitmap> create(double w, double h);

  ~bitmap();
  bitmap(const bitmap&) = delete;
  bitmap& operator=(const bitmap&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // The drawing context, y up, and the surface; never null (see above for their renewal). Either call may
  // replace both: a context or surface taken earlier is valid until the next call of either.
  cairo_t* context() const;
  cairo_surface_t* surface() const;

  // Gives the context the drawing state that prep sets, now and whenever the context is made afresh.
  void prepare(void (*prep)(cairo_t*));

  // Direct pixel access for code that writes pixels itself; call markdirty() afterwards. Like context() and
  // surface(), it first waits until the X server has finished reading the pixels of an upload.
  unsigned char* data() const {
    settle();
    return pixels_.get();
  }
  int stride() const { return stride_; }
  void markdirty() const;

  // Completes pending drawing so that data() shows it.
  void flush() const;

  // What was drawn since changes() was last cleared: every drawing marks the box, in user space (y up), that
  // it may have touched, and markall() the whole bitmap. A drawing left unmarked does not reach the screen.
  void mark(double x0, double y0, double x1, double y1) const;
  void markall() const;
  damage& changes() const { return changes_; }

  // Whether every pixel is opaque white, as an erase of the whole bitmap leaves it, with nothing drawn since:
  // markblank() says so after such an erase, and context(), surface(), markdirty() (which data()'s writers
  // call afterwards), mark() and markall() end it. Only the main thread calls these.
  bool blank() const { return blank_; }
  void markblank() const { blank_ = true; }

 private:
  // Frees pixels from the system's heap, from a mapping of this process's own, or from a segment shared with
  // the X server.
  struct freepixels {
    unsigned long segment = 0;  // the X server's name of the shared segment; 0 where none is
    int shmid = -1;             // a System V segment's system id; -1 for the others
    std::size_t bytes = 0;      // the length of a mapping (a memory file's or private); 0 for heap memory
    void operator()(unsigned char* p) const;
  };
  friend struct xaccess;
  bitmap(std::unique_ptr<unsigned char[], freepixels> pixels, int width, int height, int stride);
  // Waits until the X server has read the pixels of the last upload straight from shared memory, so that
  // nothing changes them while it reads.
  void settle() const {
    if (reading_ != 0) awaitreaders();
  }
  void awaitreaders() const;
  // Makes the surface and the context afresh where they are in an error state; false while they cannot be.
  bool renew() const;
  // stride_ * height_ bytes, the top row first; owned. Uploads may move them, at the same address, from a
  // private mapping into a memory file shared with the X server.
  mutable std::unique_ptr<unsigned char[], freepixels> pixels_;
  mutable cairo_surface_t* surface_ = nullptr;  // the library's surface over pixels_; owned
  mutable cairo_t* cr_ = nullptr;               // drawing context on surface_, y up; owned
  void (*prep_)(cairo_t*) = nullptr;            // the drawing state of a new context; none when null
  mutable damage changes_;                      // drawn since the last upload took them
  mutable unsigned long reading_ = 0;  // the X request that reads the pixels from shared memory; 0 when none
                                       // may still be running
  mutable std::size_t carried_ = 0;    // bytes of a private mapping that uploads sent through the connection
  mutable bool blank_ = false;         // opaque white throughout since markblank(), nothing drawn since
  int width_;                          // pixels
  int height_;                         // pixels
  int stride_;                         // bytes from one row to the next
};

// ---------------------------------------------------------------------------------------------------------
// Geometry. Display coordinates are pixels with the origin at the lower left of the main display and y up;
// a view's coordinates have the origin at its lower left and y up.

struct point {
  double x = 0;
  double y = 0;
};

struct rect {
  double x = 0;  // left edge
  double y = 0;  // bottom edge
  double w = 0;
  double h = 0;
};

// Whether r holds p: points on the left and bottom edges are inside, points on the right and top edges are
// not.
bool rectcontains(rect r, point p);

// Draws the whole of image, scaled, into dest of a y-up context, its top row at the top of dest. Does nothing
// for a null context or image. Finished when it returns: the caller may change the image at once.
void drawimage(cairo_t* context, rect dest, cairo_surface_t* image);

// ---------------------------------------------------------------------------------------------------------
// Display connection

// Connects to the X display named by DISPLAY, installs the X error handlers (an X error writes one line and
// the operation goes on; a lost connection writes one line and ends the process with status 1) and adds the
// display pass as an observer of the run loop; the connection becomes a source of the loop, in every mode, at
// the loop's first turn, after whatever start-up installed. False when no display can be reached. Call once,
// before any window is made. A window destroyed by another client closes as if its user had closed it.
bool opendisplay();

// Whether opendisplay() has succeeded.
bool hasdisplay();

// The main display: the primary RandR monitor, the first monitor where none is primary, or the whole screen
// where RandR lists none, as {0, 0, width, height} in display coordinates. A zero rectangle without a
// display.
rect mainscreen();

// Waits until the X server has carried out every request sent so far (a round trip); nothing without a
// display.
void syncdisplay();

// Rings the user's configured alert (the X keyboard bell); returns at once.
void bell();

// ---------------------------------------------------------------------------------------------------------
// Views and windows

class view;
class window;

// A rectangle of a view over which the window system reports pointer motion, entry and exit to its owner.
// X selects these events per window, and every titled window selects them from its creation; entry and exit
// reach only a content view that has an area.
class trackingarea {
 public:
  // The option bits of the window system's tracking areas; the server asks for all four.
  static constexpr unsigned enteredandexited = 0x01;
  static constexpr unsigned mousemoved = 0x02;
  static constexpr unsigned activealways = 0x80;
  static constexpr unsigned invisiblerect = 0x200;

  trackingarea(rect area, unsigned options, view* owner) : area_(area), options_(options), owner_(owner) {}
  rect area() const { return area_; }
  unsigned options() const { return options_; }
  view* owner() const { return owner_; }

 private:
  rect area_;         // in the owner's coordinates; with invisiblerect the visible part of the view instead
  unsigned options_;  // the bits above
  view* owner_;       // the view that receives the events; not owned
};

// The cursor shapes a view can ask for over a cursor rectangle.
enum class cursorshape { crosshair };

// A view: a rectangle of a window's content that draws itself and answers the window system's callbacks.
// A view made without a window (as tests do) keeps its frame and draws nowhere.
class view {
 public:
  // Reserves the room of one tracking area, so that a view that keeps one (replacing it at each update)
  // allocates nothing for it after it is made. std::bad_alloc when that cannot be had.
  explicit view(rect frame = {}) : frame_(frame) { areas_.reserve(1); }
  virtual ~view();
  view(const view&) = delete;
  view& operator=(const view&) = delete;

  // The window whose content view this is; null while it has none.
  platform::window* window() const { return window_; }
  // {0, 0, width, height}.
  rect bounds() const { return {0, 0, frame_.w, frame_.h}; }

  // Marks the view for the display pass, which draws it once at the start of the next turn of the run loop;
  // setNeedsDisplay(true) marks all of it, setNeedsDisplayInRect() the part r (y up, in the view's
  // coordinates, whole pixels), so that the pass takes only what was marked.
  void setNeedsDisplay(bool flag) {
    needsdisplay_ = wholedisplay_ = flag;
    parts_.clear();
  }
  void setNeedsDisplayInRect(rect r);
  bool needsDisplay() const { return needsdisplay_; }

  // A point of the window's content, y up, in this view's coordinates. The views here are always content
  // views at the content's origin, so the point is unchanged.
  point convertPointFromWindow(point p) const { return p; }

  // Shows the given cursor while the pointer is over r. X gives a cursor per window, so a rectangle covers
  // its whole window; the server only ever asks for the whole view.
  void addCursorRect(rect r, cursorshape shape);

  // Installs area on the view, which owns it from now on, and returns it. std::bad_alloc, with area freed and
  // nothing installed, when room for a further area cannot be had.
  trackingarea* addTrackingArea(std::unique_ptr<trackingarea> area);
  // Removes and frees one of the view's areas; another pointer is ignored.
  void removeTrackingArea(trackingarea* area);
  std::size_t trackingAreaCount() const { return areas_.size(); }

  // Callbacks; the base versions do what the window system does by default.
  // Draws the view into context, y up, in the view's coordinates; dirty is the part to redraw.
  virtual void drawRect(cairo_t* context, rect dirty);
  // Rebuilds the view's cursor rectangles; the base removes them. Runs when the window is shown.
  virtual void resetCursorRects();
  // Rebuilds the view's tracking areas; the base does nothing. Runs when the window is shown.
  virtual void updateTrackingAreas() {}
  // Whether the view paints all of itself, so that nothing need be painted under it.
  virtual bool isOpaque() const { return false; }
  // A bitmap of the view's size that the view shows as it is, pixel for pixel, all of its pixels opaque: the
  // display pass then sends the marked parts of its pixels to the window system itself, which is what
  // drawRect would have drawn, without drawing. Null (the base) where the view draws through drawRect.
  virtual const bitmap* picture() const { return nullptr; }
  virtual bool acceptsFirstResponder() { return false; }
  virtual bool becomeFirstResponder() { return true; }
  // Sent to the first responder of a window that has just become the key window.
  virtual void becomeKeyWindow() {}
  virtual void mouseEntered() {}
  virtual void mouseExited() {}

 private:
  friend class window;
  friend struct xaccess;
  rect frame_;                                        // in the window's content, which it fills
  platform::window* window_ = nullptr;                // the window it is the content view of; not owned
  bool needsdisplay_ = false;                         // to be drawn at the next display pass
  bool wholedisplay_ = false;                         // all of it, not only parts_
  damage parts_;                                      // otherwise the parts to draw, in device pixels
  bool hascursor_ = false;                            // a cursor rectangle is installed
  std::vector<std::unique_ptr<trackingarea>> areas_;  // its tracking areas; owned
};

// Receives a window's notifications.
class windowdelegate {
 public:
  virtual ~windowdelegate() = default;
  // The window is about to close, through its close button or close().
  virtual void windowWillClose() {}
  virtual void windowDidResize() {}
};

// A window. Titled windows are top-level X windows whose content area is exactly the rectangle they were made
// with, with the window manager's frame around it. A borderless window is a layer: it has no X window of its
// own and shows only once it is the child of another window, composited over that window's content on the X
// server, where the parent's last image is kept; a layer's content view can so be redrawn without the
// parent's. Windows belong to the window system: close() disposes of a window and its content view (the
// memory is freed at the start of the next turn of the run loop, so a caller inside a callback is safe).
class window {
 public:
  // Style bits.
  static constexpr unsigned borderless = 0;
  static constexpr unsigned titled = 1;
  static constexpr unsigned closable = 2;
  static constexpr unsigned miniaturizable = 4;

  // A new window, not yet shown, whose content area is content (display coordinates); null without a display
  // or when the memory for it cannot be had. Titled windows have a fixed size: the window manager offers no
  // resizing. Closing a window allocates nothing: the room for it is reserved here.
  static window* create(rect content, unsigned stylemask);

  // The content rectangle of a window of the given style whose frame is frame: for titled windows the frame
  // less the title bar at its top, whose height is the top of the window manager's frame extents (0 without
  // an EWMH window manager).
  static rect contentRectForFrameRect(rect frame, unsigned stylemask);

  ~window();
  window(const window&) = delete;
  window& operator=(const window&) = delete;

  // The content view, which the window owns and resizes to its content area.
  void setContentView(std::unique_ptr<view> content);
  view* contentView() const { return content_.get(); }
  void setDelegate(windowdelegate* delegate) { delegate_ = delegate; }

  // Layers: the colour under the content view (red, green, blue, alpha; the default is clear), the alpha that
  // the layer is composited with, and whether it replaces what lies under it (opaque) or is laid over it.
  void setBackgroundColor(double r, double g, double b, double a);
  void setAlphaValue(double alpha) { alpha_ = alpha; }
  void setOpaque(bool opaque) { opaque_ = opaque; }

  // The frame in display coordinates: the content area, and for titled windows the title bar above it.
  rect frame() const;
  // Layers only: moves and resizes the layer; display redraws it at the next pass.
  void setFrame(rect frame, bool display);
  void setFrameOrigin(point origin);

  // Shows the window above other; for a layer, makes it show once it has a parent.
  void orderAbove(window* other);
  // Makes child a layer of this window, composited over its content above the earlier children.
  // std::bad_alloc, with nothing changed, when room for another child cannot be had.
  void addChildWindow(window* child);
  const std::vector<window*>& childWindows() const { return children_; }
  window* parentWindow() const { return parent_; }

  // The X window's id (a layer: the id of its server-side image); 0 while there is none.
  unsigned long windowNumber() const;

  // The longest title that is stored without allocating.
  static constexpr std::size_t titlecapacity = 63;

  // Titles through _NET_WM_NAME (UTF-8) and WM_NAME. std::bad_alloc, with the title unchanged, for a title
  // longer than titlecapacity whose storage cannot be had.
  void setTitle(std::string_view title);
  const std::string& title() const { return title_; }

  // Shows the window in front of all others and makes it key.
  void makeKeyAndOrderFront();
  // Asks for the keyboard focus: _NET_ACTIVE_WINDOW where an EWMH window manager runs, else XSetInputFocus.
  void makeKeyWindow();
  bool isKeyWindow() const { return key_; }
  // Makes v the first responder if it accepts; answers whether it did.
  bool makeFirstResponder(view* v);
  view* firstResponder() const { return firstresponder_; }

  // The pointer now, in the content's coordinates, y up.
  point mouseLocationOutsideOfEventStream() const;

  // Closes the window: tells the delegate, then takes the window off the screen and disposes of it. A second
  // call does nothing.
  void close();
  bool isClosed() const { return closed_; }

  // The content's X window, for tests that read back what the X server shows; 0 for a layer.
  unsigned long xid() const;

  // The window system's own state, internal to the platform.
  struct xparts;
  xparts& x() const { return *x_; }

 private:
  window(rect content, unsigned stylemask);
  friend struct xaccess;
  rect contentrect_;                     // the content area, display coordinates
  unsigned style_;                       // style bits
  std::unique_ptr<view> content_;        // the content view; owned
  windowdelegate* delegate_ = nullptr;   // told of closing; not owned
  window* parent_ = nullptr;             // layers: the window they are composited into
  std::vector<window*> children_;        // layers over this window, bottom first; not owned
  double background_[4] = {0, 0, 0, 0};  // layers: the colour under the content view
  double alpha_ = 1.0;                   // layers: composited with this alpha
  bool opaque_ = false;                  // layers: replace what lies under them
  bool ordered_ = false;                 // shown (layers: once they have a parent)
  bool key_ = false;                     // has the keyboard focus
  bool closed_ = false;                  // close() has run
  view* firstresponder_ = nullptr;       // the content view once it has been made first responder
  std::string title_;                    // as last set
  std::unique_ptr<xparts> x_;            // X resources
};

// ---------------------------------------------------------------------------------------------------------
// Events of the cursor operation. While it runs, the loop turns in trackingmode: only the X connection and
// the display pass are served, and of the X events only the window system's housekeeping (exposure, geometry,
// properties, focus) is handled. Pointer motion, entry, exit and key presses are taken out of the queue one
// at a time by nextevent(); clicks, key releases, close requests and the rest stay queued, in order, for the
// default mode.

// Kinds of tracked event, as bits for nextevent()'s mask.
namespace track {
inline constexpr unsigned move = 1u;   // pointer motion
inline constexpr unsigned enter = 2u;  // the pointer entered a window's content
inline constexpr unsigned exit = 4u;   // the pointer left it
inline constexpr unsigned key = 8u;    // a key was pressed
}  // namespace track

struct event {
  unsigned kind = 0;                   // one track bit; 0 when there is no window system to wait on
  platform::window* window = nullptr;  // the top-level window it happened in; null when it is no longer open
  point location;                      // the pointer in that window's content, y up (pixel rows from X count
                                       // down from the top, so the top row is y = content height)
  std::string characters;              // key: the characters typed, UTF-8; empty for a dead key
  unsigned long keysym = 0;            // key: the X KeySym
  bool modifier = false;  // key: a modifier or lock key on its own (Shift, Control, Alt, Caps Lock...)
};

// Turns the loop in trackingmode (each turn begins with the display pass) until an event of a kind in mask is
// queued, and takes out and returns the oldest such event. Characters come from the window's X input context
// where an input method opened, else from XLookupString. Returns an event of no kind at once when there is no
// window system, and as soon as watched (where given) has closed, since its tracked events can no longer
// come.
event nextevent(unsigned mask, const window* watched = nullptr);

// Hands a tracked event to its window's content view as the application's own dispatch would: entry and exit
// reach mouseEntered() and mouseExited(); moves and keys reach nothing.
void sendevent(const event& e);

}  // namespace platform
