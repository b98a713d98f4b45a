// The window system's private parts, shared by the files of this folder that speak to the X server: the
// X resources of a window, the connection's state, the helpers, and xaccess, the one friend of windows and
// views through which the files reach their private parts. No file outside platform/ includes it.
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
#pragma once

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
#include <memory>
#include <new>
#include <string>
#include <vector>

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
  bool pictured = false;                    // titled: has shown a picture, and since then has no background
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

inline const char* const atomnames[natoms] = {"WM_PROTOCOLS",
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
inline constexpr auto extentswait = std::chrono::milliseconds(500);

// The side in pixels of the squares by which a layer's redraw finds where it draws: a redraw composites and
// shows only the squares where the layer drew before or draws now.
inline constexpr int inktile = 8;

// Pixels that a cluster of changed squares may waste beyond twice what it holds.
inline constexpr long long clusterslack = 64 * 64;

// The largest side of an X window.
inline constexpr int maxxside = 32767;

// The events every titled window selects, and those that its tracking areas add.
inline constexpr long baseevents = ExposureMask | StructureNotifyMask | PropertyChangeMask | FocusChangeMask |
                                   KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
inline constexpr long trackevents = EnterWindowMask | LeaveWindowMask | PointerMotionMask;

// The colour painted under a content view that is not opaque, and a new window's first image.
inline constexpr double windowbackground = 1.0;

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
extern xstate& xs;

// Owners of the drawing library's objects made for one call.
struct cairofree {
  void operator()(cairo_t* p) const { cairo_destroy(p); }
  void operator()(cairo_region_t* p) const { cairo_region_destroy(p); }
};

using ownedcontext = std::unique_ptr<cairo_t, cairofree>;

using ownedregion = std::unique_ptr<cairo_region_t, cairofree>;

int clampside(double v);

int onerror(Display* d, XErrorEvent* e);

int onioerror(Display*);

void readmonitor();

// The root position of the top-left pixel of a content rectangle in display coordinates.
int rootx(rect content);

int rooty(rect content, int h);

// Looks for the window manager once for the display: an EWMH one names itself through the root's check
// window, and its _NET_SUPPORTED list says whether it answers a request for frame extents. Without a window
// manager this is the one property read of the root; what it finds holds for the display's life.
void readwm();

bool ewmh();

// The top frame extent in _NET_FRAME_EXTENTS of w, or -1 when the property is absent.
int frametop(Window w);

// Asks the window manager what frame it would give a titled window (_NET_REQUEST_FRAME_EXTENTS on a window
// that is never shown) and waits a little for its answer; other events stay queued meanwhile.
int askframetop();

Cursor crosshaircursor();

// Latin-1 text, as XLookupString gives it, in UTF-8.
std::string latin1toutf8(const char* s, int n);

bool ismodifier(KeySym sym);

// Events that stay queued during the cursor operation: the user's input and the window manager's requests.
bool isinput(int type);

Bool housekeeping(Display*, XEvent* ev, XPointer);

// Scans the queue without taking anything out; records whether some housekeeping event is queued.
Bool findhousekeeping(Display*, XEvent* ev, XPointer found);

unsigned trackkind(int type);

Bool tracked(Display*, XEvent* ev, XPointer mask);

void notetime(const XEvent& ev);

// What the anonymous helpers need of the private parts of windows and views.
struct xaccess {
  static window* find(Window xwin);
  // The titled window that shows w: itself, or a layer's parent.
  static window* top(window* w);
  static void makexwindow(window& w);
  // Opens the input method once. Opening it reads the locale's whole compose table, which only key characters
  // need; a window gets its input context at its first key, since making one waits on the X server.
  static void openinput();
  // A layer's image: ARGB, the size of its parent's content; an image in this process without RENDER. A
  // surface and a first paint that cannot be had now are made by the display pass.
  static void makelayerimage(window& layer, const window& parent);
  // A cairo-xlib surface on pixmap p, in format (the default visual where null); null when the drawing
  // library cannot make one.
  static cairo_surface_t* xlibsurface(Pixmap p, int w, int h, XRenderPictFormat* format);
  // An ARGB image surface in this process, for a layer where the X server has no RENDER; null when the
  // drawing library cannot make one.
  static cairo_surface_t* imagesurface(int w, int h);
  // Forgets a surface that the drawing library has put in its error state, so that a new one is made.
  static void dropbroken(cairo_surface_t*& s);
  // Makes what is missing of the surfaces over the pixmaps of w and gives a new image its first paint: white,
  // or for a layer fully transparent, since a new pixmap holds whatever the X server had there. The status
  // of what could not be made, or success.
  static cairo_status_t surfaces(window& w);
  static void updatemask(window* w);
  static void setcursor(view& v, bool on);
  // A context on an image h pixels high, user space y up in the coordinates of a view whose lower left lies
  // (dx, dy) from the image's lower left. The line width is the window system's default of one pixel.
  static ownedcontext viewcontext(cairo_surface_t* surface, int h, double dx, double dy);
  // The first failure of a, b: the status of a drawing step and the one after it.
  static cairo_status_t first(cairo_status_t a, cairo_status_t b);
  // Draws the content view into the window's image; the status of the drawing and of the surface.
  static cairo_status_t drawcontent(window& w);
  // Where a layer's view draws: the view draws once more onto a mask of one pixel per inktile square, and the
  // squares it touches, with their neighbours for the antialiased edges, are the ink, left in inknow. May
  // throw std::bad_alloc when the layer's storage must grow.
  static void findink(window& layer, const window& parent, int cols, int rows);
  // Clips cr to region, in device pixels.
  static void clipto(cairo_t* cr, const cairo_region_t* region);
  // The rectangles of region (y-banded, top first) gathered into a few bounding boxes, left in boxes: a
  // rectangle joins the box before it while the box stays mostly filled. A box holds no ink outside the
  // region, so drawing all of it changes nothing there. May throw std::bad_alloc when boxes must grow.
  static void clusters(const cairo_region_t* region, std::vector<cairo_rectangle_int_t>& boxes);
  // Redraws a layer's view where it draws now or drew before, and adds that part to damage. The status of
  // the first step that failed, or success; may throw std::bad_alloc while the layer's storage grows. Either
  // way the layer's ink still covers whatever its image may hold, so a later redraw puts right what this one
  // left undone.
  static cairo_status_t drawlayer(window& layer, window& parent, cairo_region_t* damage);
  // Builds the window's picture in back, within region (everywhere when null), and shows that part. The
  // status of the composite, or success; may throw std::bad_alloc while the copy's clip storage grows.
  static cairo_status_t composite(window& w, const cairo_region_t* region);
  // Whether layer c has an image to draw into: a pixmap on the X server, or without RENDER its size, for an
  // image in this process.
  static bool haslayerimage(const window& c);
  // One redraw of a titled window and its layers: what is marked is drawn, and unmarked once drawn, and the
  // window's picture is composited where it changed. The status of the first step that failed, or success;
  // may throw std::bad_alloc where storage must grow. What a failed redraw leaves undone stays marked.
  static cairo_status_t paint(window& w);
  static void redisplay(window& w);
  static void displaypass();
  static void shown(window& w);
  static void becamekey(window& w);
  static void moved(window& w);
  static bool focusdetail(const XFocusChangeEvent& f);
  static void dispatch(XEvent& ev);
  // The run-loop source of the connection: reads what the socket holds, then handles the queue; in the
  // tracking mode only the housekeeping, leaving the user's input queued in order.
  static void serve();
  // Dispatches one event. Handling an event allocates nothing of its own, but it calls the views, whose
  // callbacks might: an event whose handling runs out of memory is dropped with a line, and the rest are
  // handled.
  static void handle(XEvent& ev);
  static bool pending();
  static void keycharacters(window* w, XKeyEvent& k, event& out);
  static event translate(XEvent& ev);
  static void freeclosed();
  // Puts the connection on the run loop at its first turn, after the sources installed at start-up: within
  // one turn a host's request is then served before window-system input that arrived with it.
  static void attach();
};

}  // namespace platform
