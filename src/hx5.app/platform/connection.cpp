// The X display connection and what it finds of the desk: the error handlers, the main monitor, the window
// manager's offers and its frame extents, the input method, and the owners of a window's X resources.

#include <cstdint>
#include <cstring>

#include "xaccess.h"

namespace platform {

// Never destroyed: at exit the X server frees what the connection held, and nothing is sent on the way out
// (a child forked from the server must not talk on its parent's connection).
xstate& xs = *new xstate;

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
  // A picture that a failed shared-memory request held never arrived; the display pass sends it again.
  if (xs.shmopcode != 0 && e->request_code == xs.shmopcode) xs.shmfailed = true;
  return 0;
}

int onioerror(Display*) {
  xaccess::unlinkall();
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

void* reserveinput() {
  void* room = mmap(nullptr, inputroom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return room != MAP_FAILED ? room : nullptr;
}

int rootx(rect content) {
  return static_cast<int>(std::lrint(xs.monitor.x + content.x));
}

int rooty(rect content, int h) {
  return static_cast<int>(std::lrint(xs.monitor.y + xs.monitor.h - content.y - h));
}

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

void freepixmap(Pixmap p) {
  if (xs.dpy != nullptr) XFreePixmap(xs.dpy, p);
}

void freegc(GC gc) {
  if (xs.dpy != nullptr) XFreeGC(xs.dpy, gc);
}

void destroywindow(Window w) {
  if (xs.dpy != nullptr) XDestroyWindow(xs.dpy, w);
}

void destroyic(XIC ic) {
  if (xs.dpy != nullptr) XDestroyIC(ic);
}

window::xparts::~xparts() {
  release();
}

void window::xparts::release() {
  // A surface goes before the pixmap it draws on, and the input context before its window.
  imagesurface.reset();
  backsurface.reset();
  inkmask.reset();
  image.reset();
  back.reset();
  gc.reset();
  xic.reset();
  xwin.reset();
  painted = false;
}

// ---------------------------------------------------------------------------------------------------------
// Display connection

namespace {

// The extension of extensionnames named name where this program sends its requests through XCB too, which
// asks about an extension once and keeps the answer itself; null for the others.
xcb_extension_t* throughxcb(const char* name) {
  return std::strcmp(name, "MIT-SHM") == 0 ? &xcb_shm_id : nullptr;
}

// Sends every question of extensionnames and atomnames to the X server at once, without waiting: their
// answers come together, in the time of one round trip, where asking them one at a time took one each. The
// question about an extension whose requests go through XCB is XCB's own, so that it is asked once.
void askall(xcb_connection_t* c) {
  xs.asked = c;
  for (std::size_t i = 0; i < extensionnames.size(); ++i) {
    const char* name = extensionnames[i];
    if (xcb_extension_t* e = throughxcb(name); e != nullptr)
      xcb_prefetch_extension_data(c, e);
    else
      xs.extensions[i].cookie = xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen(name)), name);
  }
  for (int i = 0; i < natoms; ++i)
    xs.atomcookies[static_cast<std::size_t>(i)] =
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(atomnames[i])), atomnames[i]);
  xcb_flush(c);
}

// The answers to the atoms' questions; an atom that gets none stays None, as XInternAtoms leaves it.
void takeatoms() {
  for (int i = 0; i < natoms; ++i) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(xs.asked, xs.atomcookies[static_cast<std::size_t>(i)], nullptr);
    xs.atoms[i] = r != nullptr ? r->atom : None;
    std::free(r);
  }
}

// Takes the answer to the question of extensionnames about name into its entry, waiting for it when it has
// not come.
void takeanswer(extensionanswer& a, const char* name) {
  xcb_extension_t* e = throughxcb(name);
  // XCB keeps its own answer, which is not freed.
  xcb_query_extension_reply_t* own =
      e == nullptr ? xcb_query_extension_reply(xs.asked, a.cookie, nullptr) : nullptr;
  const xcb_query_extension_reply_t* r = e != nullptr ? xcb_get_extension_data(xs.asked, e) : own;
  a.answered = true;
  if (r != nullptr) {
    a.present = r->present != 0;
    a.major = r->major_opcode;
    a.event = r->first_event;
    a.error = r->first_error;
  }
  std::free(own);
}

}  // namespace

bool opendisplay() {
  if (xs.dpy != nullptr) return true;
  xs.opening = true;
  Display* d = XOpenDisplay(nullptr);
  xs.opening = false;
  if (d == nullptr) return false;
  xs.dpy = d;
  // Xlib asks about its keyboard extension while it opens a display, and the questions went with that one;
  // where it did not ask, they go now.
  if (xs.asked == nullptr) askall(XGetXCBConnection(d));
  xs.screen = DefaultScreen(d);
  xs.root = RootWindow(d, xs.screen);
  XSetErrorHandler(onerror);
  XSetIOErrorHandler(onioerror);
  // What is freed on the way out (the bitmaps of the slots, say) sends nothing: the X server may be gone.
  std::atexit([] {
    xs.leaving = true;
    xaccess::unlinkall();
  });
  takeatoms();
  readmonitor();
  int renderevent = 0;
  int rendererror = 0;
  xs.render = XRenderQueryExtension(d, &renderevent, &rendererror) != 0;
  attachcheck attach = readuploads();
  // The cursor library asks for RENDER's version and XFIXES's once per display (a round trip each), and would
  // do so when the first window is mapped, where the answers wait behind the X server's work on that
  // window's first picture; asked now, while the server is idle, they come at once and are kept. The first
  // of them also brings the answer to the attach.
  int rendermajor = 0;
  int renderminor = 0;
  if (xs.render) XRenderQueryVersion(d, &rendermajor, &renderminor);
  int fixesevent = 0;
  int fixeserror = 0;
  XFixesQueryExtension(d, &fixesevent, &fixeserror);
  concludeuploads(attach);
  if (!xs.render)
    std::fprintf(stderr,
                 "hx5:display: the X server has no RENDER extension; the crosshair is composited here, "
                 "more slowly\n");

  // Key characters follow the user's keyboard locale; only the character type is taken from it. The input
  // method that turns keys into them is opened when a cursor operation first waits for a key.
  std::setlocale(LC_CTYPE, "");
  // The room the input method will need is held from here, so that what the requests take meanwhile cannot
  // leave it without.
  xs.inputreserve = reserveinput();

  addobserver(xaccess::freeclosed);
  addobserver(xaccess::displaypass);
  return true;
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

}  // namespace platform

// Xlib asks the X server about an extension every time that a library asks it, each time with a round trip,
// and keeps no answer; the server's libraries ask about six of them, MIT-SHM twice, while the first window
// is made. This definition takes the place of Xlib's own, for every library of the program: on the server's
// connection, the extensions of extensionnames were asked about together at the first question and their
// answers are kept, which the X server cannot change while the connection lasts; any other question, or one
// on another connection, is asked and waited for as Xlib does.
extern "C" Bool XQueryExtension(Display* d, const char* name, int* major, int* event, int* error) {
  using namespace platform;
  xcb_connection_t* c = XGetXCBConnection(d);
  if (xs.opening && xs.asked == nullptr) askall(c);
  const char* asked = name != nullptr ? name : "";
  if (c == xs.asked)
    for (std::size_t i = 0; i < extensionnames.size(); ++i)
      if (std::strcmp(asked, extensionnames[i]) == 0) {
        extensionanswer& a = xs.extensions[i];
        if (!a.answered) takeanswer(a, extensionnames[i]);
        *major = a.major;
        *event = a.event;
        *error = a.error;
        return a.present ? True : False;
      }
  xcb_query_extension_reply_t* r = xcb_query_extension_reply(
      c, xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen(asked)), asked), nullptr);
  *major = r != nullptr ? r->major_opcode : 0;
  *event = r != nullptr ? r->first_event : 0;
  *error = r != nullptr ? r->first_error : 0;
  const bool present = r != nullptr && r->present != 0;
  std::free(r);
  return present ? True : False;
}
