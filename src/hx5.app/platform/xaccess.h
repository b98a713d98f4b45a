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
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>
#include <cairo-xlib-xrender.h>
#include <cairo-xlib.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace platform {

// Owners of the drawing library's objects.
struct cairofree {
  void operator()(cairo_t* p) const { cairo_destroy(p); }
  void operator()(cairo_region_t* p) const { cairo_region_destroy(p); }
  void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
};

using ownedcontext = std::unique_ptr<cairo_t, cairofree>;

using ownedregion = std::unique_ptr<cairo_region_t, cairofree>;

using ownedsurface = std::unique_ptr<cairo_surface_t, cairofree>;

// Frees an X resource of the connection; nothing once the connection is gone.
void freepixmap(Pixmap p);
void freegc(GC gc);
void destroywindow(Window w);
void destroyic(XIC ic);

// The owner of one X resource (a pixmap, a GC, a window, an input context), which frees it through freeit
// when it is replaced or reset and when the owner goes; the empty value T{} is no resource.
template <typename T, void (*freeit)(T)>
class xowned {
 public:
  xowned() = default;
  xowned(const xowned&) = delete;
  xowned& operator=(const xowned&) = delete;
  ~xowned() { reset(); }
  // Takes v, freeing what was held.
  xowned& operator=(T v) {
    reset(v);
    return *this;
  }
  void reset(T v = T{}) {
    if (v_ != T{}) freeit(v_);
    v_ = v;
  }
  // Lets the resource go without freeing it, for one that the X server has destroyed already.
  void forget() { v_ = T{}; }
  operator T() const { return v_; }

 private:
  T v_{};  // the resource; T{} for none
};

using ownedpixmap = xowned<Pixmap, freepixmap>;
using ownedgc = xowned<GC, freegc>;
using ownedwindow = xowned<Window, destroywindow>;
using ownedic = xowned<XIC, destroyic>;

// The X resources and display state of one window. Layers use only image, imagesurface, w, h, painted and
// the ink storage.
struct window::xparts {
  ownedwindow xwin;           // titled: the content's X window
  ownedpixmap image;          // titled: the content view's last image; layers: the layer
  ownedsurface imagesurface;  // cairo-xlib surface on image (without RENDER, a layer's own image); null until
                              // drawing or compositing needs it, or after an error
  ownedpixmap back;           // titled: the image with its layers composited over it; 0 until first needed
  ownedsurface backsurface;  // cairo-xlib surface on back; null until compositing needs it, or after an error
  ownedgc gc;                // titled: uploads into image and copies into back and xwin
  ownedic xic;               // titled: input context for the characters of key presses
  int w = 0;                 // width in pixels of the pixmaps; titled: of the X window too
  int h = 0;                 // height in pixels, likewise
  int titlebar = -1;         // titled: top of its frame extents; -1 until the WM has said
  bool shownonce = false;    // titled: tracking areas and cursor rectangles built
  bool crosshairdue = false;  // titled: the crosshair is its cursor, defined when the pointer first enters
  bool exposed = false;       // titled: xwin must be copied from back again
  unsigned long copied = 0;   // titled: serial of the last copy of the whole picture into xwin, 0 before one
  bool dirty = false;         // titled: back must be composited again
  bool painted = false;       // image has had its first paint (white; layers: clear)
  bool blank = false;         // titled: image holds its first paint throughout, nothing sent into it since
  bool failing = false;       // titled: a redraw failed and said so; quiet until one succeeds
  bool pictured = false;      // titled: has shown a picture, and since then has no background
  bool backed = false;  // titled: back holds the picture (a layer shows); otherwise the image is the picture
  std::vector<unsigned char> ink;               // layers: per inktile square, whether the layer drew there
  std::vector<unsigned char> inknow;            // layers: the same for the redraw under way
  std::vector<unsigned char> across;            // layers: the ink spread along the rows, while it is found
  ownedsurface inkmask;                         // layers: one A8 pixel per inktile square, drawn to find ink
  std::vector<cairo_rectangle_int_t> runs;      // layers: the changed squares of a redraw, a run per row
  std::vector<cairo_rectangle_int_t> clusters;  // layers: those runs gathered into boxes
  std::vector<XRectangle> rects;                // titled: the damage of a composite, for the copy's clip
  ~xparts();
  // Frees the X resources and the surfaces over them, the surfaces first.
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

// The extensions that the server's libraries ask about while the first window is made and shown, each
// library once per display: Xlib's keyboard extension while the display opens, RANDR for the main monitor,
// the generic events that every extension's library registers with, RENDER for layers, the drawing library
// and the cursor library, MIT-SHM for uploads (asked twice) and XFIXES for the cursor library.
inline constexpr std::array<const char*, 6> extensionnames = {
    "XKEYBOARD", "RANDR", "Generic Event Extension", "RENDER", "MIT-SHM", "XFIXES"};

// What the X server said of one extension of extensionnames.
struct extensionanswer {
  xcb_query_extension_cookie_t cookie{};  // the question, until its answer is taken; XCB keeps its own
                                          // for an extension whose requests go through it
  bool answered = false;                  // the fields below hold the answer
  bool present = false;                   // the X server has the extension
  int major = 0;                          // its major opcode, first event and first error
  int event = 0;
  int error = 0;
};

// The address space held for opening the input method: opening it reads the locale's compose table (the
// UTF-8 one is some 600 KB of text) into tables that at their peak take about 1.5 MB.
inline constexpr std::size_t inputroom = 8u << 20;

// The longest the server waits for the window manager's answer about frame extents.
inline constexpr auto extentswait = std::chrono::milliseconds(500);

// The side in pixels of the squares by which a layer's redraw finds where it draws: a redraw composites and
// shows only the squares where the layer drew before or draws now.
inline constexpr int inktile = 8;

// Pixels that a cluster of changed squares may waste beyond twice what it holds.
inline constexpr long long clusterslack = 64 * 64;

// The segments that may wait at once for the X server's attach before one more waits for it with a round
// trip, so that keeping count of them never allocates.
inline constexpr std::size_t unlinkedroom = 32;

// The largest side of an X window.
inline constexpr int maxxside = 32767;

// The events every titled window selects from its creation. Pointer motion, entry and exit belong to the
// views' tracking areas, but the areas are made only once the window's mapping has come back, and by then the
// pointer may have moved over the window: selected later, that move would be lost, and a cursor operation
// begun before the mapping would show its crosshair where the pointer no longer is until the next move.
inline constexpr long windowevents = ExposureMask | StructureNotifyMask | PropertyChangeMask |
                                     FocusChangeMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                     ButtonReleaseMask | EnterWindowMask | LeaveWindowMask |
                                     PointerMotionMask;

// The colour painted under a content view that is not opaque, and a new window's first image.
inline constexpr double windowbackground = 1.0;

struct xstate {
  Display* dpy = nullptr;   // the connection; null until opendisplay()
  int screen = 0;           // the default screen
  Window root = 0;          // its root window
  rect monitor;             // main display in root pixels, x from the left, y from the top
  Atom atoms[natoms] = {};  // interned names, by the atom enum
  bool opening = false;     // opendisplay() is opening the connection
  // The connection that the questions of extensionnames and atomnames went to, together, at the first
  // question of any library while it opened; null until then.
  xcb_connection_t* asked = nullptr;
  std::array<extensionanswer, extensionnames.size()>
      extensions{};                                            // their answers, kept for the display's life
  std::array<xcb_intern_atom_cookie_t, natoms> atomcookies{};  // the atoms' questions, until opened
  XIM im = nullptr;              // input method; null until a key is first awaited, or none
  bool imtried = false;          // the input method has been looked for
  bool imroomless = false;       // it could not be looked for, for want of room, and that was said
  void* inputreserve = nullptr;  // inputroom of address space held for opening it; null when not held
  Cursor crosshair = 0;          // loaded on first use
  Time lasttime = CurrentTime;   // time stamp of the latest event that carried one
  int titlebar = -1;             // title-bar height the WM last gave; -1 until asked
  bool wmknown = false;          // the window manager has been looked for, once per display
  bool ewmh = false;             // an EWMH window manager runs
  bool wmextents = false;        // it lists _NET_REQUEST_FRAME_EXTENTS as supported
  bool extentsasked = false;     // it was asked for frame extents; titlebar holds the answer
  bool attached = false;         // the connection is a source of the run loop
  bool leaving = false;          // the process exits: nothing more is sent to the X server
  bool render = false;           // RENDER is there; without it layers are client images
  bool direct = false;  // the default visual keeps pixels as a bitmap does (24-bit TrueColor, 32 bits a pixel
                        // in this machine's byte order), so a bitmap's pixels are uploaded as they are
  bool shm = false;     // new bitmaps are made in segments shared with the X server (MIT-SHM, local)
  bool shmfd = false;   // those segments are memory files passed to it (MIT-SHM 1.2), not System V ones
  bool shmused = false;       // uploads from shared segments go through XShmPutImage; off after a failure
  bool shmfailed = false;     // a request of MIT-SHM failed since the display pass last looked
  int shmopcode = 0;          // MIT-SHM's major opcode, by which its errors are known
  int shmcompletion = -1;     // the type of MIT-SHM's completion events
  unsigned long flushed = 0;  // number of the next request when output was last flushed
  // Segments not yet marked for removal: the system's id and the request that attaches it; room for
  // unlinkedroom is made at connection.
  std::vector<std::pair<int, unsigned long>> unlinked;
  std::vector<std::unique_ptr<window>> open;    // every window not yet closed, in creation order; owned
  std::vector<std::unique_ptr<window>> closed;  // closed windows, freed at the start of the next turn
};

// Never destroyed: at exit the X server frees what the connection held, and nothing is sent on the way out
// (a child forked from the server must not talk on its parent's connection).
extern xstate& xs;

int clampside(double v);

int onerror(Display* d, XErrorEvent* e);

int onioerror(Display*);

void readmonitor();

// Reserves inputroom of address space, inaccessible, for the input method; null when it cannot be had.
void* reserveinput();

// The pixel layout of a bitmap as an X image: 32 bits a pixel, ARGB in this machine's byte order, of which a
// 24-bit visual takes the low three bytes.
constexpr int imagebyteorder = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;

// The check at connection whether the X server attaches a segment of this process, from readuploads(),
// which sends the attaches of one page each way, a System V segment and a memory file passed over the
// connection, to concludeuploads(), which takes the answers.
struct attachcheck {
  XShmSegmentInfo info{};            // the System V page attached
  XErrorHandler previous = nullptr;  // the error handler to put back once the answer is in
  unsigned long serial = 0;          // the attach's request number
  bool sent = false;                 // the attach went to the X server and its answer is not yet taken
  bool asked = false;                // MIT-SHM is offered and the check was made; its answers are not taken
  xcb_void_cookie_t fdattach{};      // the attach of a memory file's page, checked through XCB
  std::uint32_t fdsegment = 0;       // that page's segment; 0 where none was sent
};

// Learns whether bitmaps can be uploaded as they are (the default visual keeps their pixel layout) and
// whether the X server offers MIT-SHM, and where it does sends the attaches that tell whether it reaches
// this process's memory, without waiting; called once, at connection. A memory file goes only over a local
// socket, which alone carries descriptors. Until concludeuploads(), MIT-SHM's errors are the check's and
// reach no other handler.
attachcheck readuploads();

// Takes the attaches' answers, which came with any round trip since (an error comes before the answer to
// any later request), and waits for them with one only where none was made. Sets whether new bitmaps are
// made in shared segments, and in which kind: memory files where the X server took one, else System V
// segments; a server that refused both says so in one line.
void concludeuploads(attachcheck& check);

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
  // Opens the input method once, when a cursor operation first waits for a key: opening it reads the
  // locale's whole compose table, which only key characters need, and takes several milliseconds that no
  // other request waits for. It is opened into the address space held for it since connection; where none
  // is held and inputroom is not free, it is left for a later operation, with one line, and keys give no
  // characters meanwhile. A window gets its input context at its first key, since making one waits on the X
  // server.
  static void openinput();
  // A layer's image: ARGB, the size of its parent's content; an image in this process without RENDER. Its
  // surface and first paint are made when the layer first has something to draw.
  static void makelayerimage(window& layer, const window& parent);
  // A cairo-xlib surface on pixmap p, in format (the default visual where null); null when the drawing
  // library cannot make one.
  static ownedsurface xlibsurface(Pixmap p, int w, int h, XRenderPictFormat* format);
  // An ARGB image surface in this process, for a layer where the X server has no RENDER; null when the
  // drawing library cannot make one.
  static ownedsurface imagesurface(int w, int h);
  // Forgets a surface that the drawing library has put in its error state, so that a new one is made.
  static void dropbroken(ownedsurface& s);
  // Gives a layer's new image its first paint, fully transparent, through its surface, which is made here
  // where it is missing (a titled window's image is painted white when it is made). The status of what
  // could not be made, or success.
  static cairo_status_t surfaces(window& w);
  // Gives the window that shows v the crosshair as its cursor, or takes it away. The crosshair's first use
  // loads its images from the cursor theme's files and makes the cursor on the X server, which took longer
  // than a new window's first picture; until it is loaded, a window gets it only when the pointer enters
  // the window, since until then no window of the server shows it.
  static void setcursor(view& v, bool on);
  // The pointer entered titled window w: where the crosshair is due as its cursor, it is defined now.
  static void entered(window& w);
  // A context on an image h pixels high, user space y up in the coordinates of a view whose lower left lies
  // (dx, dy) from the image's lower left. The line width is the window system's default of one pixel.
  static ownedcontext viewcontext(cairo_surface_t* surface, int h, double dx, double dy);
  // The first failure of a, b: the status of a drawing step and the one after it.
  static cairo_status_t first(cairo_status_t a, cairo_status_t b);
  // Draws the content view into the window's image; the status of the drawing and of the surface.
  static cairo_status_t drawcontent(window& w);
  // The bitmap that the content view of titled window w shows as it is, where it can be uploaded so; null
  // where the view draws through the drawing library.
  static const bitmap* picture(const window& w);
  // Sends the marked parts of the bitmap that the content view shows as it is (all of it for a view marked
  // whole) into the window's image: XShmPutImage from a shared segment, XPutImage otherwise; while the image
  // holds white throughout, only their squares that hold something else. Moves a bitmap in a private mapping
  // that has sent enough through the connection into a memory file (sharepixels).
  static void upload(window& w, const bitmap& b);
  // Makes the cairo-xlib surfaces over a titled window's image and back pixmaps where they are missing, and
  // the back pixmap itself, for drawing through the drawing library and for compositing layers; the status
  // of what could not be made.
  static cairo_status_t xlibsurfaces(window& w);
  // Whether a layer of w is shown: composited over its image, which the drawing library then does.
  static bool layered(const window& w);
  // n bytes of zeroed pixel memory for a bitmap that the X server is to read, described in owner. Where it
  // took a memory file at connection, a private mapping, which takes its pages in a small part of the time
  // that a shared one takes (an 800 by 600 page's in a tenth of a millisecond against more than one), and
  // which the uploads move into a memory file (sharepixels) once they have sent enough of it through the
  // connection; else a System V segment that the X server is asked to attach. Null where there is no such
  // sharing (the server refused both attaches at connection) or the memory cannot be had.
  static unsigned char* sharedpixels(std::size_t n, bitmap::freepixels& owner);
  // Moves b's pixels from their private mapping into a memory file at the same address and has the X server
  // attach it; where the file cannot be had, they stay where they are and go on through the connection.
  static void sharepixels(const bitmap& b);
  // Marks the segments that wait for it for removal, so that each goes with its last detach whatever becomes
  // of this process, once the X server is known to have attached it (it cannot attach a segment so marked):
  // every such segment, or with only, that one alone, after a round trip where that is not known yet.
  static void unlinksegments(int only = -1);
  // Detaches the segment from the X server and unmaps it here; the server may go on reading what it was
  // asked to before.
  static void freesharedpixels(unsigned char* p, const bitmap::freepixels& owner);
  // Marks every segment that still waits for the X server's attach for removal at once, for a process that
  // ends: it goes with the last detach, whether or not the server attached it. Sends nothing.
  static void unlinkall();
  // After a failed request of MIT-SHM: uploads go through the connection from now on, and every titled
  // window's main view is sent again whole, since what the failed uploads held never arrived.
  static void shmfallback();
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
  // Builds the window's picture within region (everywhere when null), and shows that part: where a layer
  // shows, the image and the layers composited into back; otherwise the image is the picture as it is. The
  // status of the composite, or success; may throw std::bad_alloc while the copy's clip storage grows.
  static cairo_status_t composite(window& w, const cairo_region_t* region);
  // Copies the window's picture (back where layers show, else the image) into its X window, within the
  // rectangles that composite() left in rects where region is not null.
  static void showpicture(window& w, const cairo_region_t* region);
  // Takes the window's background away once a whole picture has reached it on screen, that is, once a whole
  // copy has come after its mapping: a copy made before the mapping shows nothing, and without the
  // background the window would show black until the mapping's exposure is served.
  static void pictureshown(window& w);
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
