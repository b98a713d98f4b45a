// The window system over Xlib: the display connection, titled windows and their layers, the display pass,
// event dispatch and the tracked events of the cursor operation.
//
// Each titled window keeps its content view's last image in a pixmap on the X server. The display pass draws
// a view marked for display into that pixmap (main views) or into its layer's ARGB pixmap (layers), then
// composites the image and the layers into a back pixmap, all on the server through cairo-xlib and XRender,
// and copies the result into the window. Redrawing a layer therefore sends no image to the server, and it
// composites and copies only the squares where the layer drew before or draws now; an Expose is answered by
// one copy from the back pixmap. An X server without RENDER cannot blend, so there each layer is an image in
// this process, which the drawing library composites by reading back and writing only those squares.
//
// Memory may run out at any point. The display pass keeps its working storage between passes, so that a
// redraw allocates only when a window is drawn for the first time or its layer has grown; a redraw that
// cannot be completed (storage that cannot be had, or a drawing-library object in an error state) is skipped
// with one line, leaves what it did not finish marked for the next pass, and a surface that the drawing
// library has put in its error state, which it never leaves, is made afresh over the same pixmap.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>
#include <cairo-xlib-xrender.h>
#include <cairo-xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform.h"

namespace platform {

// The X resources and display state of one window. Layers use only image, imagesurface, w, h, painted and
// the ink storage.
struct window::xparts {
  Window xwin = 0;                          // titled: the content's X window
  Pixmap image = 0;                         // titled: the content view's last image; layers: the layer
  cairo_surface_t* imagesurface = nullptr;  // cairo-xlib surface on image (without RENDER, a layer's own
                                            // image); null until made or after an error
  Pixmap back = 0;                          // titled: the image with its layers composited over it
  cairo_surface_t* backsurface = nullptr;   // cairo-xlib surface on back; null until made or after an error
  GC gc = nullptr;                          // titled: copies back into xwin
  XIC xic = nullptr;                        // titled: input context for the characters of key presses
  int w = 0;                                // width in pixels of the pixmaps; titled: of the X window too
  int h = 0;                                // height in pixels, likewise
  long eventmask = 0;                       // titled: the events selected on xwin
  int titlebar = -1;                        // titled: top of its frame extents; -1 until the WM has said
  bool shownonce = false;                   // titled: tracking areas and cursor rectangles built
  bool exposed = false;                     // titled: xwin must be copied from back again
  bool dirty = false;                       // titled: back must be composited again
  bool painted = false;                     // image has had its first paint (white; layers: clear)
  bool failing = false;                     // titled: a redraw failed and said so; quiet until one succeeds
  std::vector<unsigned char> ink;           // layers: per inktile square, whether the layer drew there
  std::vector<unsigned char> inknow;        // layers: the same for the redraw under way
  std::vector<unsigned char> across;        // layers: the ink spread along the rows, while it is found
  cairo_surface_t* inkmask = nullptr;       // layers: one A8 pixel per inktile square, drawn to find ink
  std::vector<cairo_rectangle_int_t> runs;  // layers: the changed squares of a redraw, a run per row
  std::vector<cairo_rectangle_int_t> clusters;  // layers: those runs gathered into boxes
  std::vector<XRectangle> rects;                // titled: the damage of a composite, for the copy's clip
  ~xparts();
  void release();
};

namespace {

// The atoms the server uses, interned together at connection.
enum atom {
  wmprotocols,
  wmdeletewindow,
  netwmname,
  netwmpid,
  utf8string,
  netactivewindow,
  netframeextents,
  netrequestframeextents,
  netsupportingwmcheck,
  netsupported,
  natoms
};
const char* const atomnames[natoms] = {"WM_PROTOCOLS",
                                       "WM_DELETE_WINDOW",
                                       "_NET_WM_NAME",
                                       "_NET_WM_PID",
                                       "UTF8_STRING",
                                       "_NET_ACTIVE_WINDOW",
                                       "_NET_FRAME_EXTENTS",
                                       "_NET_REQUEST_FRAME_EXTENTS",
                                       "_NET_SUPPORTING_WM_CHECK",
                                       "_NET_SUPPORTED"};

// The longest the server waits for the window manager's answer about frame extents.
constexpr auto extentswait = std::chrono::milliseconds(500);

// The side in pixels of the squares by which a layer's redraw finds where it draws: a redraw composites and
// shows only the squares where the layer drew before or draws now.
constexpr int inktile = 8;

// Pixels that a cluster of changed squares may waste beyond twice what it holds.
constexpr long long clusterslack = 64 * 64;

// The largest side of an X window.
constexpr int maxxside = 32767;

// The events every titled window selects, and those that its tracking areas add.
constexpr long baseevents = ExposureMask | StructureNotifyMask | PropertyChangeMask | FocusChangeMask |
                            KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
constexpr long trackevents = EnterWindowMask | LeaveWindowMask | PointerMotionMask;

// The colour painted under a content view that is not opaque, and a new window's first image.
constexpr double windowbackground = 1.0;

struct xstate {
  Display* dpy = nullptr;                     // the connection; null until opendisplay()
  int screen = 0;                             // the default screen
  Window root = 0;                            // its root window
  rect monitor;                               // main display in root pixels, x from the left, y from the top
  Atom atoms[natoms] = {};                    // interned names, by the atom enum
  XIM im = nullptr;                           // input method; null until a key is first awaited, or none
  bool imtried = false;                       // the input method has been looked for
  Cursor crosshair = 0;                       // loaded on first use
  Time lasttime = CurrentTime;                // time stamp of the latest event that carried one
  int titlebar = -1;                          // title-bar height the WM last gave; -1 until asked
  bool wmknown = false;                       // the window manager has been looked for, once per display
  bool ewmh = false;                          // an EWMH window manager runs
  bool wmextents = false;                     // it lists _NET_REQUEST_FRAME_EXTENTS as supported
  bool extentsasked = false;                  // it was asked for frame extents; titlebar holds the answer
  bool attached = false;                      // the connection is a source of the run loop
  bool render = false;                        // RENDER is there; without it layers are client images
  unsigned long flushed = 0;                  // number of the next request when output was last flushed
  std::vector<std::unique_ptr<window>> open;  // every window not yet closed, in creation order; owned
  std::vector<std::unique_ptr<window>> closed;  // closed windows, freed at the start of the next turn
};

// Never destroyed: at exit the X server frees what the connection held, and nothing is sent on the way out
// (a child forked from the server must not talk on its parent's connection).
xstate& xs = *new xstate;

// Owners of the drawing library's objects made for one call.
struct cairofree {
  void operator()(cairo_t* p) const { cairo_destroy(p); }
  void operator()(cairo_region_t* p) const { cairo_region_destroy(p); }
};
using ownedcontext = std::unique_ptr<cairo_t, cairofree>;
using ownedregion = std::unique_ptr<cairo_region_t, cairofree>;

int clampside(double v) {
  if (!(v >= 1.0)) return 1;
  if (v >= maxxside) return maxxside;
  return static_cast<int>(v);
}

int onerror(Display* d, XErrorEvent* e) {
  char text[256] = "";
  XGetErrorText(d, e->error_code, text, sizeof text);
  char code[16];
  std::snprintf(code, sizeof code, "%d", e->request_code);
  char request[128] = "";
  XGetErrorDatabaseText(d, "XRequest", code, code, request, sizeof request);
  std::fprintf(stderr, "hx5:X error %s in request %s (minor %d) on resource 0x%lx, carrying on\n", text,
               request, e->minor_code, e->resourceid);
  return 0;
}

int onioerror(Display*) {
  std::fprintf(stderr, "hx5:Lost the connection to the X server, exiting\n");
  std::_Exit(1);
}

void readmonitor() {
  Display* d = xs.dpy;
  xs.monitor = {0, 0, static_cast<double>(DisplayWidth(d, xs.screen)),
                static_cast<double>(DisplayHeight(d, xs.screen))};
  int event = 0;
  int error = 0;
  if (!XRRQueryExtension(d, &event, &error)) return;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, xs.root, True, &n);
  if (monitors == nullptr) return;
  // The primary monitor; where none is marked so (as under some Wayland compositors), the first one, since
  // the whole root would span every monitor of a desk.
  const XRRMonitorInfo* main = nullptr;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (m.width <= 0 || m.height <= 0) continue;
    if (main == nullptr || (m.primary && !main->primary)) main = &m;
  }
  if (main != nullptr)
    xs.monitor = {static_cast<double>(main->x), static_cast<double>(main->y),
                  static_cast<double>(main->width), static_cast<double>(main->height)};
  XRRFreeMonitors(monitors);
}

// The root position of the top-left pixel of a content rectangle in display coordinates.
int rootx(rect content) {
  return static_cast<int>(std::lrint(xs.monitor.x + content.x));
}
int rooty(rect content, int h) {
  return static_cast<int>(std::lrint(xs.monitor.y + xs.monitor.h - content.y - h));
}

// Looks for the window manager once for the display: an EWMH one names itself through the root's check
// window, and its _NET_SUPPORTED list says whether it answers a request for frame extents. Without a window
// manager this is the one property read of the root; what it finds holds for the display's life.
void readwm() {
  if (xs.wmknown) return;
  xs.wmknown = true;
  Display* d = xs.dpy;
  auto checkwindow = [d](Window w, Window* out) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(d, w, xs.atoms[netsupportingwmcheck], 0, 1, False, XA_WINDOW, &type,
                                          &format, &n, &left, &data);
    const bool found = status == Success && data != nullptr && type == XA_WINDOW && format == 32 && n == 1;
    if (found) *out = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
    if (data != nullptr) XFree(data);
    return found;
  };
  Window check = 0;
  Window self = 0;
  xs.ewmh = checkwindow(xs.root, &check) && checkwindow(check, &self) && self == check;
  if (!xs.ewmh) return;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  // The whole list, however long: the length asked for is in 32-bit units.
  const int status = XGetWindowProperty(d, xs.root, xs.atoms[netsupported], 0, 1L << 16, False, XA_ATOM,
                                        &type, &format, &n, &left, &data);
  if (status == Success && type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < n; ++i)
      if (atoms[i] == xs.atoms[netrequestframeextents]) xs.wmextents = true;
  }
  if (data != nullptr) XFree(data);
}

bool ewmh() {
  readwm();
  return xs.ewmh;
}

// The top frame extent in _NET_FRAME_EXTENTS of w, or -1 when the property is absent.
int frametop(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(xs.dpy, w, xs.atoms[netframeextents], 0, 4, False, XA_CARDINAL, &type,
                                        &format, &n, &left, &data);
  int top = -1;
  if (status == Success && data != nullptr && type == XA_CARDINAL && format == 32 && n == 4)
    top = static_cast<int>(reinterpret_cast<long*>(data)[2]);
  if (data != nullptr) XFree(data);
  return top;
}

// Asks the window manager what frame it would give a titled window (_NET_REQUEST_FRAME_EXTENTS on a window
// that is never shown) and waits a little for its answer; other events stay queued meanwhile.
int askframetop() {
  Display* d = xs.dpy;
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  const Window probe = XCreateWindow(d, xs.root, 0, 0, 100, 100, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWEventMask, &a);
  XEvent ask{};
  ask.xclient.type = ClientMessage;
  ask.xclient.window = probe;
  ask.xclient.message_type = xs.atoms[netrequestframeextents];
  ask.xclient.format = 32;
  XSendEvent(d, xs.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
  XFlush(d);
  int top = -1;
  const auto until = std::chrono::steady_clock::now() + extentswait;
  while (top < 0) {
    XEvent ev;
    while (XCheckTypedWindowEvent(d, probe, PropertyNotify, &ev))
      if (ev.xproperty.atom == xs.atoms[netframeextents]) top = frametop(probe);
    if (top >= 0) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    XEventsQueued(d, QueuedAfterReading);
  }
  XDestroyWindow(d, probe);
  return top;
}

Cursor crosshaircursor() {
  if (xs.crosshair == 0) {
    xs.crosshair = XcursorLibraryLoadCursor(xs.dpy, "crosshair");
    if (xs.crosshair == 0) xs.crosshair = XCreateFontCursor(xs.dpy, XC_crosshair);
  }
  return xs.crosshair;
}

// Latin-1 text, as XLookupString gives it, in UTF-8.
std::string latin1toutf8(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool ismodifier(KeySym sym) {
  return IsModifierKey(sym) || sym == XK_Scroll_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock;
}

// Events that stay queued during the cursor operation: the user's input and the window manager's requests.
bool isinput(int type) {
  switch (type) {
    case KeyPress:
    case KeyRelease:
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
    case EnterNotify:
    case LeaveNotify:
    case ClientMessage:
      return false;
    default:
      return true;
  }
}

Bool housekeeping(Display*, XEvent* ev, XPointer) {
  return isinput(ev->type) ? True : False;
}

// Scans the queue without taking anything out; records whether some housekeeping event is queued.
Bool findhousekeeping(Display*, XEvent* ev, XPointer found) {
  if (isinput(ev->type)) *reinterpret_cast<bool*>(found) = true;
  return False;
}

unsigned trackkind(int type) {
  switch (type) {
    case MotionNotify:
      return track::move;
    case EnterNotify:
      return track::enter;
    case LeaveNotify:
      return track::exit;
    case KeyPress:
      return track::key;
    default:
      return 0;
  }
}

Bool tracked(Display*, XEvent* ev, XPointer mask) {
  return (trackkind(ev->type) & *reinterpret_cast<unsigned*>(mask)) != 0 ? True : False;
}

void notetime(const XEvent& ev) {
  switch (ev.type) {
    case KeyPress:
    case KeyRelease:
      xs.lasttime = ev.xkey.time;
      break;
    case ButtonPress:
    case ButtonRelease:
      xs.lasttime = ev.xbutton.time;
      break;
    case MotionNotify:
      xs.lasttime = ev.xmotion.time;
      break;
    case EnterNotify:
    case LeaveNotify:
      xs.lasttime = ev.xcrossing.time;
      break;
    case PropertyNotify:
      xs.lasttime = ev.xproperty.time;
      break;
    default:
      break;
  }
}

}  // namespace

// What the anonymous helpers need of the private parts of windows and views.
struct xaccess {
  static window* find(Window xwin) {
    if (xwin == 0) return nullptr;
    for (const auto& w : xs.open)
      if (w->x_->xwin == xwin) return w.get();
    return nullptr;
  }

  // The titled window that shows w: itself, or a layer's parent.
  static window* top(window* w) {
    while (w != nullptr && w->parent_ != nullptr) w = w->parent_;
    return w != nullptr && (w->style_ & window::titled) != 0 ? w : nullptr;
  }

  static void makexwindow(window& w) {
    Display* d = xs.dpy;
    window::xparts& x = *w.x_;
    x.w = clampside(w.contentrect_.w);
    x.h = clampside(w.contentrect_.h);
    const int px = rootx(w.contentrect_);
    const int py = rooty(w.contentrect_, x.h);
    XSetWindowAttributes a{};
    a.background_pixmap = None;
    a.event_mask = baseevents;
    a.bit_gravity = NorthWestGravity;
    x.eventmask = baseevents;
    x.xwin = XCreateWindow(d, xs.root, px, py, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h), 0,
                           CopyFromParent, InputOutput, CopyFromParent,
                           CWBackPixmap | CWEventMask | CWBitGravity, &a);

    // The content area is exactly the rectangle asked for: the WM puts its frame around it and offers no
    // resize.
    // The hints go on the stack: Xlib's allocators for them may find no memory.
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PMinSize | PMaxSize | PWinGravity;
    hints.x = px;
    hints.y = py;
    hints.width = hints.min_width = hints.max_width = x.w;
    hints.height = hints.min_height = hints.max_height = x.h;
    hints.win_gravity = StaticGravity;
    XSetWMNormalHints(d, x.xwin, &hints);
    XWMHints wmhints{};
    wmhints.flags = InputHint | StateHint;
    wmhints.input = True;
    wmhints.initial_state = NormalState;
    XSetWMHints(d, x.xwin, &wmhints);
    char name[] = "hx5";
    char cls[] = "Hx5";
    XClassHint classhint{name, cls};
    XSetClassHint(d, x.xwin, &classhint);
    if ((w.style_ & window::closable) != 0) XSetWMProtocols(d, x.xwin, &xs.atoms[wmdeletewindow], 1);
    const long pid = getpid();
    XChangeProperty(d, x.xwin, xs.atoms[netwmpid], XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);

    // The server-side images; none for a window too large to hold them, which then shows nothing. Surfaces
    // and a first paint that cannot be had now are made by the display pass.
    if (4ll * x.w * x.h > bitmap::maxbytes) return;
    const unsigned depth = static_cast<unsigned>(DefaultDepth(d, xs.screen));
    const auto uw = static_cast<unsigned>(x.w);
    const auto uh = static_cast<unsigned>(x.h);
    x.image = XCreatePixmap(d, x.xwin, uw, uh, depth);
    x.back = XCreatePixmap(d, x.xwin, uw, uh, depth);
    x.gc = XCreateGC(d, x.xwin, 0, nullptr);
    surfaces(w);
    x.dirty = true;
  }

  // Opens the input method once. Opening it reads the locale's whole compose table, which only key characters
  // need; a window gets its input context at its first key, since making one waits on the X server.
  static void openinput() {
    if (xs.imtried || xs.dpy == nullptr) return;
    xs.imtried = true;
    if (XSupportsLocale()) XSetLocaleModifiers("");
    xs.im = XOpenIM(xs.dpy, nullptr, nullptr, nullptr);
    if (xs.im == nullptr) {
      XSetLocaleModifiers("@im=none");
      xs.im = XOpenIM(xs.dpy, nullptr, nullptr, nullptr);
    }
  }

  // A layer's image: ARGB, the size of its parent's content; an image in this process without RENDER. A
  // surface and a first paint that cannot be had now are made by the display pass.
  static void makelayerimage(window& layer, const window& parent) {
    window::xparts& x = *layer.x_;
    const window::xparts& px = *parent.x_;
    x.release();
    if (px.image == 0) return;
    Display* d = xs.dpy;
    if (xs.render && XRenderFindStandardFormat(d, PictStandardARGB32) == nullptr) return;
    x.w = px.w;
    x.h = px.h;
    if (xs.render)
      x.image = XCreatePixmap(d, px.xwin, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h), 32);
    surfaces(layer);
    x.ink.clear();
    if (layer.content_) layer.content_->setNeedsDisplay(true);
  }

  // A cairo-xlib surface on pixmap p, in format (the default visual where null); null when the drawing
  // library cannot make one.
  static cairo_surface_t* xlibsurface(Pixmap p, int w, int h, XRenderPictFormat* format) {
    Display* d = xs.dpy;
    cairo_surface_t* s =
        format != nullptr
            ? cairo_xlib_surface_create_with_xrender_format(d, p, ScreenOfDisplay(d, xs.screen), format, w, h)
            : cairo_xlib_surface_create(d, p, DefaultVisual(d, xs.screen), w, h);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return s;
    cairo_surface_destroy(s);
    return nullptr;
  }

  // An ARGB image surface in this process, for a layer where the X server has no RENDER; null when the
  // drawing library cannot make one.
  static cairo_surface_t* imagesurface(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return s;
    cairo_surface_destroy(s);
    return nullptr;
  }

  // Forgets a surface that the drawing library has put in its error state, so that a new one is made.
  static void dropbroken(cairo_surface_t*& s) {
    if (s == nullptr || cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return;
    cairo_surface_destroy(s);
    s = nullptr;
  }

  // Makes what is missing of the surfaces over the pixmaps of w and gives a new image its first paint: white,
  // or for a layer fully transparent, since a new pixmap holds whatever the X server had there. The status
  // of what could not be made, or success.
  static cairo_status_t surfaces(window& w) {
    window::xparts& x = *w.x_;
    const bool layer = (w.style_ & window::titled) == 0;
    const bool client = layer && !xs.render;
    XRenderPictFormat* format =
        layer && !client ? XRenderFindStandardFormat(xs.dpy, PictStandardARGB32) : nullptr;
    if (layer && !client && format == nullptr) return CAIRO_STATUS_NO_MEMORY;
    dropbroken(x.imagesurface);
    dropbroken(x.backsurface);
    if (x.imagesurface == nullptr)
      x.imagesurface = client ? imagesurface(x.w, x.h) : xlibsurface(x.image, x.w, x.h, format);
    if (!layer && x.backsurface == nullptr) x.backsurface = xlibsurface(x.back, x.w, x.h, nullptr);
    if (x.imagesurface == nullptr || (!layer && x.backsurface == nullptr)) return CAIRO_STATUS_NO_MEMORY;
    if (x.painted) return CAIRO_STATUS_SUCCESS;
    const ownedcontext owner(cairo_create(x.imagesurface));
    cairo_t* cr = owner.get();
    if (layer) {
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    } else {
      cairo_set_source_rgb(cr, windowbackground, windowbackground, windowbackground);
    }
    cairo_paint(cr);
    const cairo_status_t status = cairo_status(cr);
    x.painted = status == CAIRO_STATUS_SUCCESS;
    return status;
  }

  static void updatemask(window* w) {
    window* t = top(w);
    if (t == nullptr || t->x_->xwin == 0) return;
    bool tracking = t->content_ && !t->content_->areas_.empty();
    for (const window* c : t->children_)
      if (c->content_ && !c->content_->areas_.empty()) tracking = true;
    const long mask = baseevents | (tracking ? trackevents : 0);
    if (mask == t->x_->eventmask) return;
    t->x_->eventmask = mask;
    XSelectInput(xs.dpy, t->x_->xwin, mask);
  }

  static void setcursor(view& v, bool on) {
    window* t = top(v.window_);
    if (t == nullptr || t->x_->xwin == 0) return;
    if (on)
      XDefineCursor(xs.dpy, t->x_->xwin, crosshaircursor());
    else
      XUndefineCursor(xs.dpy, t->x_->xwin);
    v.hascursor_ = on;
  }

  // A context on an image h pixels high, user space y up in the coordinates of a view whose lower left lies
  // (dx, dy) from the image's lower left. The line width is the window system's default of one pixel.
  static ownedcontext viewcontext(cairo_surface_t* surface, int h, double dx, double dy) {
    ownedcontext cr(cairo_create(surface));
    cairo_matrix_t m;
    cairo_matrix_init(&m, 1, 0, 0, -1, dx, h - dy);
    cairo_set_matrix(cr.get(), &m);
    cairo_set_line_width(cr.get(), 1.0);
    return cr;
  }

  // The first failure of a, b: the status of a drawing step and the one after it.
  static cairo_status_t first(cairo_status_t a, cairo_status_t b) {
    return a != CAIRO_STATUS_SUCCESS ? a : b;
  }

  // Draws the content view into the window's image; the status of the drawing and of the surface.
  static cairo_status_t drawcontent(window& w) {
    window::xparts& x = *w.x_;
    view& v = *w.content_;
    const ownedcontext owner = viewcontext(x.imagesurface, x.h, 0, 0);
    cairo_t* cr = owner.get();
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return cairo_status(cr);
    // Only the marked parts are drawn, and so sent to the X server: the rest of the image holds what the view
    // showed there last.
    if (!v.wholedisplay_) {
      cairo_save(cr);
      cairo_identity_matrix(cr);
      for (int i = 0; i < v.parts_.count(); ++i) {
        const damage::box& b = v.parts_[i];
        cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
      }
      cairo_restore(cr);
      cairo_clip(cr);
    }
    if (!v.isOpaque()) {
      cairo_set_source_rgb(cr, windowbackground, windowbackground, windowbackground);
      cairo_paint(cr);
    }
    v.drawRect(cr, v.bounds());
    cairo_surface_flush(x.imagesurface);
    return first(cairo_status(cr), cairo_surface_status(x.imagesurface));
  }

  // Where a layer's view draws: the view draws once more onto a mask of one pixel per inktile square, and the
  // squares it touches, with their neighbours for the antialiased edges, are the ink, left in inknow. May
  // throw std::bad_alloc when the layer's storage must grow.
  static void findink(window& layer, const window& parent, int cols, int rows) {
    window::xparts& x = *layer.x_;
    std::vector<unsigned char>& ink = x.inknow;
    const std::size_t n = static_cast<std::size_t>(cols) * rows;
    ink.assign(n, 0);
    x.across.assign(n, 0);
    if (x.inkmask == nullptr) {
      cairo_surface_t* made = cairo_image_surface_create(CAIRO_FORMAT_A8, cols, rows);
      if (cairo_surface_status(made) == CAIRO_STATUS_SUCCESS)
        x.inkmask = made;
      else
        cairo_surface_destroy(made);
    }
    const ownedcontext owner(cairo_create(x.inkmask));
    cairo_t* cr = owner.get();
    if (x.inkmask == nullptr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      // Without the mask the whole layer counts as drawn.
      ink.assign(n, 1);
      return;
    }
    const rect lf = layer.frame();
    const double k = 1.0 / inktile;
    cairo_matrix_t m;
    cairo_matrix_init(&m, k, 0, 0, -k, (lf.x - parent.contentrect_.x) * k,
                      (layer.x_->h - (lf.y - parent.contentrect_.y)) * k);
    cairo_set_matrix(cr, &m);
    cairo_set_line_width(cr, 1.0);
    // The mask is kept between redraws, so the background replaces what the last one drew.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, layer.background_[0], layer.background_[1], layer.background_[2],
                          layer.background_[3]);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    layer.content_->drawRect(cr, layer.content_->bounds());
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_surface_flush(x.inkmask);
    const unsigned char* data = cairo_image_surface_get_data(x.inkmask);
    const int stride = cairo_image_surface_get_stride(x.inkmask);
    // Each square with ink marks itself and its eight neighbours: a pass along the rows, then down the
    // columns.
    std::vector<unsigned char>& across = x.across;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        if (!drawn || data[r * stride + c] != 0)
          for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, cols - 1); ++cc)
            across[static_cast<std::size_t>(r) * cols + cc] = 1;
    for (int r = 0; r < rows; ++r)
      for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, rows - 1); ++rr) {
        const unsigned char* from = &across[static_cast<std::size_t>(rr) * cols];
        unsigned char* to = &ink[static_cast<std::size_t>(r) * cols];
        for (int c = 0; c < cols; ++c) to[c] |= from[c];
      }
  }

  // Clips cr to region, in device pixels.
  static void clipto(cairo_t* cr, const cairo_region_t* region) {
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_clip(cr);
  }

  // The rectangles of region (y-banded, top first) gathered into a few bounding boxes, left in boxes: a
  // rectangle joins the box before it while the box stays mostly filled. A box holds no ink outside the
  // region, so drawing all of it changes nothing there. May throw std::bad_alloc when boxes must grow.
  static void clusters(const cairo_region_t* region, std::vector<cairo_rectangle_int_t>& boxes) {
    boxes.clear();
    long long filled = 0;  // pixels of the region in the last box
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      const long long area = static_cast<long long>(r.width) * r.height;
      if (!boxes.empty()) {
        cairo_rectangle_int_t& b = boxes.back();
        const int x0 = std::min(b.x, r.x);
        const int y0 = std::min(b.y, r.y);
        const int x1 = std::max(b.x + b.width, r.x + r.width);
        const int y1 = std::max(b.y + b.height, r.y + r.height);
        const long long joined = static_cast<long long>(x1 - x0) * (y1 - y0);
        if (joined <= 2 * (filled + area) + clusterslack) {
          b = {x0, y0, x1 - x0, y1 - y0};
          filled += area;
          continue;
        }
      }
      boxes.push_back(r);
      filled = area;
    }
  }

  // Redraws a layer's view where it draws now or drew before, and adds that part to damage. The status of
  // the first step that failed, or success; may throw std::bad_alloc while the layer's storage grows. Either
  // way the layer's ink still covers whatever its image may hold, so a later redraw puts right what this one
  // left undone.
  static cairo_status_t drawlayer(window& layer, window& parent, cairo_region_t* damage) {
    window::xparts& x = *layer.x_;
    view& v = *layer.content_;
    const int cols = (x.w + inktile - 1) / inktile;
    const int rows = (x.h + inktile - 1) / inktile;
    if (x.ink.size() != static_cast<std::size_t>(cols) * rows)
      x.ink.assign(static_cast<std::size_t>(cols) * rows, 1);
    findink(layer, parent, cols, rows);
    const std::vector<unsigned char>& ink = x.inknow;
    // The squares that change, as one rectangle per run along each row.
    x.runs.clear();
    for (int r = 0; r < rows; ++r) {
      const std::size_t row = static_cast<std::size_t>(r) * cols;
      for (int c = 0; c < cols;) {
        if (ink[row + c] == 0 && x.ink[row + c] == 0) {
          ++c;
          continue;
        }
        const int first = c;
        while (c < cols && (ink[row + c] != 0 || x.ink[row + c] != 0)) ++c;
        x.runs.push_back({first * inktile, r * inktile, (c - first) * inktile, inktile});
      }
    }
    const ownedregion changedowner(
        cairo_region_create_rectangles(x.runs.data(), static_cast<int>(x.runs.size())));
    cairo_region_t* changed = changedowner.get();
    const cairo_rectangle_int_t whole{0, 0, x.w, x.h};
    cairo_status_t status =
        first(cairo_region_status(changed), cairo_region_intersect_rectangle(changed, &whole));
    if (status != CAIRO_STATUS_SUCCESS) return status;
    if (!cairo_region_is_empty(changed)) {
      clusters(changed, x.clusters);
      // From here the image changes: until the redraw is complete, every square may hold ink.
      x.ink.assign(x.ink.size(), 1);
      // Drawing is done once per cluster, clipped to it: the window system's temporary masks are as large
      // as the clip's bounds, which for the whole region would be most of the window.
      const rect lf = layer.frame();
      cairo_matrix_t m;
      cairo_matrix_init(&m, 1, 0, 0, -1, lf.x - parent.contentrect_.x, x.h - (lf.y - parent.contentrect_.y));
      for (const cairo_rectangle_int_t& c : x.clusters) {
        const ownedcontext owner(cairo_create(x.imagesurface));
        cairo_t* cr = owner.get();
        cairo_rectangle(cr, c.x, c.y, c.width, c.height);
        cairo_clip(cr);
        cairo_set_matrix(cr, &m);
        cairo_set_line_width(cr, 1.0);
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, layer.background_[0], layer.background_[1], layer.background_[2],
                              layer.background_[3]);
        cairo_paint(cr);
        cairo_restore(cr);
        v.drawRect(cr, v.bounds());
        status = first(cairo_status(cr), cairo_surface_status(x.imagesurface));
        if (status != CAIRO_STATUS_SUCCESS) return status;
      }
      cairo_surface_flush(x.imagesurface);
      // The layer is drawn; should its part of the window not be known, the whole window is composited.
      if (cairo_region_union(damage, changed) != CAIRO_STATUS_SUCCESS) parent.x_->dirty = true;
    }
    x.ink.swap(x.inknow);
    return CAIRO_STATUS_SUCCESS;
  }

  // Builds the window's picture in back, within region (everywhere when null), and shows that part. The
  // status of the composite, or success; may throw std::bad_alloc while the copy's clip storage grows.
  static cairo_status_t composite(window& w, const cairo_region_t* region) {
    window::xparts& x = *w.x_;
    {
      const ownedcontext owner(cairo_create(x.backsurface));
      cairo_t* cr = owner.get();
      if (region != nullptr) clipto(cr, region);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr, x.imagesurface, 0, 0);
      cairo_paint(cr);
      for (const window* c : w.children_) {
        if (!c->ordered_ || c->x_->imagesurface == nullptr || !c->x_->painted) continue;
        cairo_set_operator(cr, c->opaque_ ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
        cairo_set_source_surface(cr, c->x_->imagesurface, 0, 0);
        cairo_paint_with_alpha(cr, c->alpha_);
      }
      cairo_surface_flush(x.backsurface);
      const cairo_status_t status = first(cairo_status(cr), cairo_surface_status(x.backsurface));
      if (status != CAIRO_STATUS_SUCCESS) return status;
    }
    if (region == nullptr) {
      x.exposed = true;
      return CAIRO_STATUS_SUCCESS;
    }
    x.rects.clear();
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      x.rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                         static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
    }
    if (x.xwin == 0) return CAIRO_STATUS_SUCCESS;
    XSetClipRectangles(xs.dpy, x.gc, 0, 0, x.rects.data(), static_cast<int>(x.rects.size()), YXBanded);
    XCopyArea(xs.dpy, x.back, x.xwin, x.gc, 0, 0, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h), 0,
              0);
    XSetClipMask(xs.dpy, x.gc, None);
    return CAIRO_STATUS_SUCCESS;
  }

  // Whether layer c has an image to draw into: a pixmap on the X server, or without RENDER its size, for an
  // image in this process.
  static bool haslayerimage(const window& c) { return c.x_->image != 0 || (!xs.render && c.x_->w > 0); }

  // One redraw of a titled window and its layers: what is marked is drawn, and unmarked once drawn, and the
  // window's picture is composited where it changed. The status of the first step that failed, or success;
  // may throw std::bad_alloc where storage must grow. What a failed redraw leaves undone stays marked.
  static cairo_status_t paint(window& w) {
    window::xparts& x = *w.x_;
    cairo_status_t status = surfaces(w);
    for (window* c : w.children_)
      if (haslayerimage(*c)) status = first(status, surfaces(*c));
    if (status != CAIRO_STATUS_SUCCESS) return status;
    const ownedregion damageowner(cairo_region_create());
    cairo_region_t* damage = damageowner.get();
    if (cairo_region_status(damage) != CAIRO_STATUS_SUCCESS) return cairo_region_status(damage);
    if (w.content_ && w.content_->needsdisplay_) {
      view& v = *w.content_;
      status = drawcontent(w);
      // Even a failed upload may have changed part of the image; a partial one changed only its parts, and
      // only they are composited and shown again.
      if (status != CAIRO_STATUS_SUCCESS || v.wholedisplay_) x.dirty = true;
      if (status != CAIRO_STATUS_SUCCESS) return status;
      for (int i = 0; i < v.parts_.count() && !x.dirty; ++i) {
        const damage::box& b = v.parts_[i];
        const cairo_rectangle_int_t r{b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0};
        if (cairo_region_union_rectangle(damage, &r) != CAIRO_STATUS_SUCCESS) x.dirty = true;
      }
      v.setNeedsDisplay(false);
    }
    for (window* c : w.children_) {
      if (!c->content_ || !c->content_->needsdisplay_ || c->x_->imagesurface == nullptr) continue;
      status = drawlayer(*c, w, damage);
      if (status != CAIRO_STATUS_SUCCESS) return status;
      c->content_->setNeedsDisplay(false);
    }
    if (x.dirty)
      status = composite(w, nullptr);
    else if (!cairo_region_is_empty(damage))
      status = composite(w, damage);
    if (status != CAIRO_STATUS_SUCCESS) {
      // Whatever the damage was, the next pass builds the whole picture.
      x.dirty = true;
      return status;
    }
    x.dirty = false;
    if (x.exposed && x.xwin != 0)
      XCopyArea(xs.dpy, x.back, x.xwin, x.gc, 0, 0, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h), 0,
                0);
    x.exposed = false;
    return CAIRO_STATUS_SUCCESS;
  }

  static void redisplay(window& w) {
    window::xparts& x = *w.x_;
    if (x.image == 0 || x.back == 0) {
      // A window too large for its images shows nothing, and there is nothing to draw for it.
      if (w.content_) w.content_->setNeedsDisplay(false);
      for (window* c : w.children_)
        if (c->content_) c->content_->setNeedsDisplay(false);
      x.dirty = x.exposed = false;
      return;
    }
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    try {
      status = paint(w);
    } catch (const std::bad_alloc&) {
      status = CAIRO_STATUS_NO_MEMORY;
    }
    // One line when a window's redraws begin to fail, not one for every pass that retries.
    if (status != CAIRO_STATUS_SUCCESS && !x.failing)
      std::fprintf(stderr,
                   "hx5:display: window 0x%lx could not be redrawn (%s); it is tried again at each pass\n",
                   x.xwin, cairo_status_to_string(status));
    x.failing = status != CAIRO_STATUS_SUCCESS;
  }

  static void displaypass() {
    if (xs.dpy == nullptr) return;
    attach();
    for (const auto& w : xs.open)
      if ((w->style_ & window::titled) != 0) redisplay(*w);
    // Flushing also reads the connection, twice, so a turn that sent the X server nothing skips it; incoming
    // events reach the loop through the connection's descriptor and its pending check.
    const unsigned long next = NextRequest(xs.dpy);
    if (next != xs.flushed) {
      XFlush(xs.dpy);
      xs.flushed = next;
    }
  }

  static void shown(window& w) {
    // As the window system does when a window comes on screen: tracking areas first, then cursor rectangles.
    if (w.content_) w.content_->updateTrackingAreas();
    for (const window* c : w.children_)
      if (c->content_) c->content_->updateTrackingAreas();
    if (w.content_) w.content_->resetCursorRects();
    for (const window* c : w.children_)
      if (c->content_) c->content_->resetCursorRects();
  }

  static void becamekey(window& w) {
    for (const auto& other : xs.open)
      if (other.get() != &w) other->key_ = false;
    if (w.key_) return;
    w.key_ = true;
    if (w.firstresponder_ != nullptr) w.firstresponder_->becomeKeyWindow();
  }

  static void moved(window& w) {
    window::xparts& x = *w.x_;
    int rx = 0;
    int ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(xs.dpy, x.xwin, xs.root, 0, 0, &rx, &ry, &child)) return;
    const double dx = rx - xs.monitor.x - w.contentrect_.x;
    const double dy = xs.monitor.y + xs.monitor.h - ry - x.h - w.contentrect_.y;
    w.contentrect_.x += dx;
    w.contentrect_.y += dy;
    // Layers move with their window.
    for (window* c : w.children_) {
      c->contentrect_.x += dx;
      c->contentrect_.y += dy;
    }
  }

  static bool focusdetail(const XFocusChangeEvent& f) {
    if (f.mode == NotifyGrab) return false;
    return f.detail == NotifyAncestor || f.detail == NotifyVirtual || f.detail == NotifyNonlinear ||
           f.detail == NotifyNonlinearVirtual;
  }

  static void dispatch(XEvent& ev) {
    notetime(ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      return;
    }
    window* w = find(ev.xany.window);
    if (w == nullptr) return;
    window::xparts& x = *w->x_;
    switch (ev.type) {
      case Expose:
        if (ev.xexpose.count == 0) x.exposed = true;
        break;
      case MapNotify:
        if (!x.shownonce) {
          x.shownonce = true;
          shown(*w);
        }
        break;
      case DestroyNotify:
        // Destroyed by another client: the window is gone for good, so it closes as the user's close would
        // and its slot is free for a new one.
        if (ev.xdestroywindow.window == x.xwin) {
          std::fprintf(stderr, "hx5:window: 0x%lx was destroyed by another client, closing it\n", x.xwin);
          x.xwin = 0;
          w->close();
        }
        break;
      case ConfigureNotify: {
        const bool resized = ev.xconfigure.width != x.w || ev.xconfigure.height != x.h;
        moved(*w);
        if (resized && w->delegate_ != nullptr) w->delegate_->windowDidResize();
        break;
      }
      case PropertyNotify:
        if (ev.xproperty.atom == xs.atoms[netframeextents]) {
          x.titlebar = frametop(x.xwin);
          if (x.titlebar >= 0) xs.titlebar = x.titlebar;
        }
        break;
      case FocusIn:
        if (focusdetail(ev.xfocus)) becamekey(*w);
        break;
      case FocusOut:
        if (focusdetail(ev.xfocus)) w->key_ = false;
        break;
      case ClientMessage:
        if (ev.xclient.message_type == xs.atoms[wmprotocols] &&
            static_cast<Atom>(ev.xclient.data.l[0]) == xs.atoms[wmdeletewindow])
          w->close();
        break;
      case EnterNotify:
        if (w->content_) w->content_->mouseEntered();
        break;
      case LeaveNotify:
        if (w->content_) w->content_->mouseExited();
        break;
      default:
        break;
    }
  }

  // The run-loop source of the connection: reads what the socket holds, then handles the queue; in the
  // tracking mode only the housekeeping, leaving the user's input queued in order.
  static void serve() {
    Display* d = xs.dpy;
    XEventsQueued(d, QueuedAfterReading);
    XEvent ev;
    if ((currentmode() & defaultmode) != 0) {
      while (XQLength(d) > 0) {
        XNextEvent(d, &ev);
        handle(ev);
      }
    } else {
      while (XCheckIfEvent(d, &ev, housekeeping, nullptr)) handle(ev);
    }
  }

  // Dispatches one event. Handling an event allocates nothing of its own, but it calls the views, whose
  // callbacks might: an event whose handling runs out of memory is dropped with a line, and the rest are
  // handled.
  static void handle(XEvent& ev) {
    try {
      dispatch(ev);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "hx5:x11: no memory to handle an event of type %d; it is dropped\n", ev.type);
    }
  }

  static bool pending() {
    Display* d = xs.dpy;
    if (XQLength(d) == 0) return false;
    if ((currentmode() & defaultmode) != 0) return true;
    bool found = false;
    XEvent ev;
    XCheckIfEvent(d, &ev, findhousekeeping, reinterpret_cast<XPointer>(&found));
    return found;
  }

  static void keycharacters(window* w, XKeyEvent& k, event& out) {
    char buf[64];
    KeySym sym = NoSymbol;
    int n = 0;
    if (w != nullptr && w->x_->xic == nullptr && w->x_->xwin != 0 && xs.im != nullptr)
      w->x_->xic = XCreateIC(xs.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                             w->x_->xwin, XNFocusWindow, w->x_->xwin, nullptr);
    if (w != nullptr && w->x_->xic != nullptr) {
      Status status = 0;
      n = Xutf8LookupString(w->x_->xic, &k, buf, sizeof buf, &sym, &status);
      if (status != XLookupChars && status != XLookupBoth) n = 0;
      if (status != XLookupKeySym && status != XLookupBoth) sym = XLookupKeysym(&k, 0);
    } else {
      n = XLookupString(&k, buf, sizeof buf, &sym, nullptr);
    }
    // A few bytes fit the string's own storage; a key whose characters would need memory that cannot be had
    // is taken as a key without characters.
    try {
      if (w != nullptr && w->x_->xic != nullptr)
        out.characters.assign(buf, static_cast<std::size_t>(std::max(n, 0)));
      else
        out.characters = latin1toutf8(buf, std::max(n, 0));
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "hx5:x11: no memory for the characters of a key; taken as a key without any\n");
      out.characters.clear();
    }
    out.keysym = sym;
    out.modifier = ismodifier(sym);
  }

  static event translate(XEvent& ev) {
    event out;
    out.kind = trackkind(ev.type);
    window* w = find(ev.xany.window);
    out.window = w;
    const double h = w != nullptr ? w->x_->h : 0;
    switch (ev.type) {
      case MotionNotify:
        out.location = {static_cast<double>(ev.xmotion.x), h - ev.xmotion.y};
        break;
      case EnterNotify:
      case LeaveNotify:
        out.location = {static_cast<double>(ev.xcrossing.x), h - ev.xcrossing.y};
        break;
      case KeyPress:
        out.location = {static_cast<double>(ev.xkey.x), h - ev.xkey.y};
        keycharacters(w, ev.xkey, out);
        break;
      default:
        break;
    }
    return out;
  }

  static void freeclosed() { xs.closed.clear(); }

  // Puts the connection on the run loop at its first turn, after the sources installed at start-up: within
  // one turn a host's request is then served before window-system input that arrived with it.
  static void attach() {
    if (xs.attached) return;
    try {
      xs.attached = addsource(ConnectionNumber(xs.dpy), commonmodes, serve, pending);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "hx5:x11: no memory to join the run loop; tried again at the next pass\n");
    }
  }
};

window::xparts::~xparts() {
  release();
}

void window::xparts::release() {
  Display* d = xs.dpy;
  if (d == nullptr) return;
  if (imagesurface != nullptr) cairo_surface_destroy(imagesurface);
  if (backsurface != nullptr) cairo_surface_destroy(backsurface);
  if (inkmask != nullptr) cairo_surface_destroy(inkmask);
  if (image != 0) XFreePixmap(d, image);
  if (back != 0) XFreePixmap(d, back);
  if (gc != nullptr) XFreeGC(d, gc);
  if (xic != nullptr) XDestroyIC(xic);
  if (xwin != 0) XDestroyWindow(d, xwin);
  imagesurface = backsurface = inkmask = nullptr;
  image = back = 0;
  painted = false;
  gc = nullptr;
  xic = nullptr;
  xwin = 0;
}

// ---------------------------------------------------------------------------------------------------------
// Display connection

bool opendisplay() {
  if (xs.dpy != nullptr) return true;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  xs.dpy = d;
  xs.screen = DefaultScreen(d);
  xs.root = RootWindow(d, xs.screen);
  XSetErrorHandler(onerror);
  XSetIOErrorHandler(onioerror);
  XInternAtoms(d, const_cast<char**>(atomnames), natoms, False, xs.atoms);
  readmonitor();
  int renderevent = 0;
  int rendererror = 0;
  xs.render = XRenderQueryExtension(d, &renderevent, &rendererror) != 0;
  if (!xs.render)
    std::fprintf(stderr,
                 "hx5:display: the X server has no RENDER extension; the crosshair is composited here, "
                 "more slowly\n");

  // Key characters follow the user's keyboard locale; only the character type is taken from it. The input
  // method that turns keys into them is opened by openinput().
  std::setlocale(LC_CTYPE, "");

  addobserver(xaccess::freeclosed);
  addobserver(xaccess::displaypass);
  return true;
}

void openinput() {
  xaccess::openinput();
}

bool hasdisplay() {
  return xs.dpy != nullptr;
}

rect mainscreen() {
  if (xs.dpy == nullptr) return {};
  return {0, 0, xs.monitor.w, xs.monitor.h};
}

void syncdisplay() {
  if (xs.dpy != nullptr) XSync(xs.dpy, False);
}

void bell() {
  if (xs.dpy == nullptr) return;
  if (!XkbBell(xs.dpy, None, 0, None)) XBell(xs.dpy, 0);
  XFlush(xs.dpy);
}

void application::updateWindows() {
  if (xs.dpy != nullptr) XFlush(xs.dpy);
}

// ---------------------------------------------------------------------------------------------------------
// Views

view::~view() = default;

void view::drawRect(cairo_t*, rect) {}

void view::setNeedsDisplayInRect(rect r) {
  needsdisplay_ = true;
  if (wholedisplay_) return;
  const int h = static_cast<int>(frame_.h);
  parts_.add({static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(h - r.y - r.h)),
              static_cast<int>(std::ceil(r.x + r.w)), static_cast<int>(std::ceil(h - r.y))},
             static_cast<int>(frame_.w), h);
}

void view::resetCursorRects() {
  if (hascursor_) xaccess::setcursor(*this, false);
}

void view::addCursorRect(rect, cursorshape) {
  xaccess::setcursor(*this, true);
}

trackingarea* view::addTrackingArea(std::unique_ptr<trackingarea> area) {
  trackingarea* raw = area.get();
  areas_.push_back(std::move(area));
  xaccess::updatemask(window_);
  return raw;
}

void view::removeTrackingArea(trackingarea* area) {
  std::erase_if(areas_, [area](const std::unique_ptr<trackingarea>& a) { return a.get() == area; });
  xaccess::updatemask(window_);
}

// ---------------------------------------------------------------------------------------------------------
// Windows

window::window(rect content, unsigned stylemask)
    : contentrect_(content), style_(stylemask), x_(std::make_unique<xparts>()) {
  title_.reserve(titlecapacity);
}

window::~window() = default;

window* window::create(rect content, unsigned stylemask) {
  if (xs.dpy == nullptr) return nullptr;
  try {
    // Room for one more open window, and in the closed list for every open one, so that close() never
    // allocates.
    xs.open.reserve(xs.open.size() + 1);
    xs.closed.reserve(xs.open.size() + xs.closed.size() + 1);
    std::unique_ptr<window> w(new window(content, stylemask));
    if ((stylemask & titled) != 0) xaccess::makexwindow(*w);
    xs.open.push_back(std::move(w));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return xs.open.back().get();
}

rect window::contentRectForFrameRect(rect frame, unsigned stylemask) {
  if ((stylemask & titled) == 0 || xs.dpy == nullptr) return frame;
  // The window manager is asked once, and only where it says it answers; without an answer the content
  // takes the whole frame until a window's own extents arrive.
  if (!xs.extentsasked) {
    xs.extentsasked = true;
    readwm();
    if (xs.wmextents && xs.titlebar < 0) xs.titlebar = askframetop();
  }
  const double top = std::max(xs.titlebar, 0);
  return {frame.x, frame.y, frame.w, frame.h - top};
}

void window::setContentView(std::unique_ptr<view> content) {
  if (content_) content_->window_ = nullptr;
  content_ = std::move(content);
  if (!content_) return;
  content_->window_ = this;
  content_->frame_ = {0, 0, contentrect_.w, contentrect_.h};
  content_->setNeedsDisplay(true);
  xaccess::updatemask(this);
}

void window::setBackgroundColor(double r, double g, double b, double a) {
  background_[0] = r;
  background_[1] = g;
  background_[2] = b;
  background_[3] = a;
}

rect window::frame() const {
  if ((style_ & titled) == 0) return contentrect_;
  const int known = x_->titlebar >= 0 ? x_->titlebar : xs.titlebar;
  return {contentrect_.x, contentrect_.y, contentrect_.w, contentrect_.h + std::max(known, 0)};
}

void window::setFrame(rect f, bool display) {
  if ((style_ & titled) != 0) {
    // Titled windows keep their size; the frame's lower left is the content's.
    contentrect_.x = f.x;
    contentrect_.y = f.y;
    if (x_->xwin != 0) XMoveWindow(xs.dpy, x_->xwin, rootx(contentrect_), rooty(contentrect_, x_->h));
    return;
  }
  contentrect_ = f;
  if (content_) {
    content_->frame_ = {0, 0, f.w, f.h};
    if (display) content_->setNeedsDisplay(true);
  }
  if (parent_ != nullptr) parent_->x_->dirty = true;
}

void window::setFrameOrigin(point origin) {
  const rect f = frame();
  setFrame({origin.x, origin.y, f.w, f.h}, false);
}

void window::orderAbove(window* other) {
  if (closed_) return;
  ordered_ = true;
  if (x_->xwin != 0) {
    XMapWindow(xs.dpy, x_->xwin);
    if (other != nullptr && other->x_->xwin != 0) {
      XWindowChanges change{};
      change.sibling = other->x_->xwin;
      change.stack_mode = Above;
      XReconfigureWMWindow(xs.dpy, x_->xwin, xs.screen, CWSibling | CWStackMode, &change);
    }
  }
  if (parent_ != nullptr) parent_->x_->dirty = true;
}

void window::addChildWindow(window* child) {
  if (child == nullptr || child == this || closed_) return;
  children_.reserve(children_.size() + 1);
  if (child->parent_ != nullptr) std::erase(child->parent_->children_, child);
  child->parent_ = this;
  children_.push_back(child);
  xaccess::makelayerimage(*child, *this);
  xaccess::updatemask(this);
  x_->dirty = true;
}

unsigned long window::windowNumber() const {
  return x_->xwin != 0 ? x_->xwin : x_->image;
}

unsigned long window::xid() const {
  return x_->xwin;
}

void window::setTitle(std::string_view title) {
  title_.assign(title);
  if (x_->xwin == 0) return;
  XChangeProperty(xs.dpy, x_->xwin, xs.atoms[netwmname], xs.atoms[utf8string], 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title_.data()), static_cast<int>(title_.size()));
  XStoreName(xs.dpy, x_->xwin, title_.c_str());
}

void window::makeKeyAndOrderFront() {
  if (closed_) return;
  ordered_ = true;
  if (x_->xwin != 0) XMapRaised(xs.dpy, x_->xwin);
  makeKeyWindow();
}

void window::makeKeyWindow() {
  if (closed_ || x_->xwin == 0 || !ordered_) return;
  XRaiseWindow(xs.dpy, x_->xwin);
  if (ewmh()) {
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = x_->xwin;
    ask.xclient.message_type = xs.atoms[netactivewindow];
    ask.xclient.format = 32;
    ask.xclient.data.l[0] = 1;  // the request comes from an application
    ask.xclient.data.l[1] = static_cast<long>(xs.lasttime);
    XSendEvent(xs.dpy, xs.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
  } else {
    XSetInputFocus(xs.dpy, x_->xwin, RevertToParent, CurrentTime);
  }
}

bool window::makeFirstResponder(view* v) {
  if (v == firstresponder_) return true;
  if (v != nullptr && (!v->acceptsFirstResponder() || !v->becomeFirstResponder())) return false;
  firstresponder_ = v;
  return true;
}

point window::mouseLocationOutsideOfEventStream() const {
  const window* t = xaccess::top(const_cast<window*>(this));
  if (t == nullptr || t->x_->xwin == 0) return {};
  Window r = 0;
  Window c = 0;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(xs.dpy, t->x_->xwin, &r, &c, &rx, &ry, &wx, &wy, &mask)) return {};
  return {static_cast<double>(wx), static_cast<double>(t->x_->h - wy)};
}

void window::close() {
  if (closed_) return;
  closed_ = true;
  if (delegate_ != nullptr) delegate_->windowWillClose();
  if (parent_ != nullptr) {
    std::erase(parent_->children_, this);
    parent_->x_->dirty = true;
    parent_ = nullptr;
  }
  for (window* c : children_) c->parent_ = nullptr;
  children_.clear();
  key_ = false;
  firstresponder_ = nullptr;
  x_->release();
  auto it = std::find_if(xs.open.begin(), xs.open.end(), [this](const auto& w) { return w.get() == this; });
  if (it != xs.open.end()) {
    xs.closed.push_back(std::move(*it));
    xs.open.erase(it);
  }
  if (xs.dpy != nullptr) XFlush(xs.dpy);
}

// ---------------------------------------------------------------------------------------------------------
// Tracked events

event nextevent(unsigned mask, const window* watched) {
  if (xs.dpy == nullptr) return {};
  // Only compared, never followed: a closed window is freed at the start of a later turn.
  const auto gone = [watched] {
    return watched != nullptr && std::none_of(xs.open.begin(), xs.open.end(),
                                              [watched](const auto& w) { return w.get() == watched; });
  };
  if ((mask & track::key) != 0) xaccess::openinput();
  for (;;) {
    // A turn without waiting first: the display pass, and the housekeeping that has arrived.
    runonce(trackingmode, 0);
    if (gone()) return {};
    XEvent ev;
    if (XCheckIfEvent(xs.dpy, &ev, tracked, reinterpret_cast<XPointer>(&mask))) {
      notetime(ev);
      return xaccess::translate(ev);
    }
    runonce(trackingmode, -1);
    if (gone()) return {};
  }
}

void sendevent(const event& e) {
  if (e.window == nullptr || e.window->contentView() == nullptr) return;
  if (e.kind == track::enter) e.window->contentView()->mouseEntered();
  if (e.kind == track::exit) e.window->contentView()->mouseExited();
}

}  // namespace platform
