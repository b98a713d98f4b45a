// The X side of the demo and of hx5play: the private Xvfb, window lookup, read-back and XTEST input.

#include "snap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hx5/wire.h"
#include "hx5host.hpp"

namespace snap {

namespace {

// How long Xvfb may take to report its display.
constexpr int startms = 10000;
// A window's picture is read until two reads this far apart agree, this many times at most.
constexpr int settlems = 40;
constexpr int settletries = 25;

// Owns a Cairo surface.
struct surfacedestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using surface = std::unique_ptr<cairo_surface_t, surfacedestroy>;

// Owns an XImage.
struct imagedestroy {
  void operator()(XImage* i) const { XDestroyImage(i); }
};

// The text of a window's title: _NET_WM_NAME, or WM_NAME where that is missing.
std::string titleof(Display* d, Window w) {
  XTextProperty p{};
  std::string t;
  if ((XGetTextProperty(d, w, &p, XInternAtom(d, "_NET_WM_NAME", False)) ||
       XGetTextProperty(d, w, &p, XA_WM_NAME)) &&
      p.value != nullptr)
    t.assign(reinterpret_cast<const char*>(p.value), p.nitems);
  if (p.value != nullptr) XFree(p.value);
  return t;
}

long pidof(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &n, &left, &data) == Success &&
      data != nullptr && n == 1 && format == 32)
    pid = *reinterpret_cast<long*>(data);
  if (data != nullptr) XFree(data);
  return pid;
}

// Collects the windows of pid below w, two levels deep (a window manager puts a frame around each).
void collect(Display* d, Window w, pid_t pid, bool unmapped, int depth, std::vector<window>& out) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    const Window c = children[i];
    const std::string t = titleof(d, c);
    int slot = 0;
    XWindowAttributes a{};
    if (std::sscanf(t.c_str(), "KET %d -", &slot) == 1 && slot >= 1 && slot <= 5 &&
        (pid <= 0 || pidof(d, c) == pid)) {
      if (XGetWindowAttributes(d, c, &a) && (unmapped || a.map_state == IsViewable))
        out.push_back({slot - 1, t, c});
    } else if (depth > 0) {
      collect(d, c, pid, unmapped, depth - 1, out);
    }
  }
  if (children != nullptr) XFree(children);
}

int quiet(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

bool roundtrip(hx5host::session& s) {
  unsigned char* b = s.buffer();
  std::memset(b, 0, hx5::wire::hdr::size);
  b[hx5::wire::hdr::op] = 'g';
  b[hx5::wire::hdr::op + 1] = 'd';
  return static_cast<bool>(s.exchange());
}

void displayclose::operator()(_XDisplay* d) const {
  XCloseDisplay(d);
}

display open(std::string& message) {
  const char* name = std::getenv("DISPLAY");
  display d(XOpenDisplay(nullptr));
  if (!d)
    message = std::string("cannot open the display ") + (name != nullptr ? name : "(DISPLAY is not set)");
  // Windows come and go while they are looked at; a window that has just gone is no error here.
  XSetErrorHandler(quiet);
  return d;
}

xvfb::~xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool xvfb::start(std::string& message) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    message = std::string("cannot make a pipe for Xvfb: ") + std::strerror(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    message = std::string("cannot fork for Xvfb: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    // Xvfb ends with this process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const int fd = ::dup(fds[1]);  // without close-on-exec
    const std::string fdarg = std::to_string(fd);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fdarg.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = child;
  ::close(fds[1]);
  std::string number;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(startms);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n')
      done = true;
    else
      number.push_back(c);
  }
  ::close(fds[0]);
  if (!done || number.empty()) {
    // A program that could not be run ends at once with 127; give it a moment to be reaped.
    int ws = 0;
    pid_t r = 0;
    for (int i = 0; i < 50 && (r = ::waitpid(pid_, &ws, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool missing = r == pid_ && WIFEXITED(ws) && WEXITSTATUS(ws) == 127;
    if (r == pid_) pid_ = -1;
    message = missing ? "Xvfb is not installed (apt-get install xvfb)" : "Xvfb did not report its display";
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return false;
  }
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
  return true;
}

std::vector<window> windowsof(_XDisplay* d, pid_t pid, bool unmapped) {
  XSync(d, False);
  std::vector<window> out;
  collect(d, DefaultRootWindow(d), pid, unmapped, 2, out);
  std::sort(out.begin(), out.end(), [](const window& a, const window& b) { return a.slot < b.slot; });
  return out;
}

unsigned long waitforslot(_XDisplay* d, pid_t pid, int slot, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (const window& w : windowsof(d, pid))
      if (w.slot == slot) return w.xid;
    if (std::chrono::steady_clock::now() >= until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool contentsize(_XDisplay* d, unsigned long xid, int& w, int& h) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, xid, &a)) return false;
  w = a.width;
  h = a.height;
  return true;
}

namespace {

// The window's pixels as 0x00RRGGBB, row by row from the top; empty when there is no image.
std::vector<std::uint32_t> grab(Display* d, Window xid, int w, int h) {
  std::unique_ptr<XImage, imagedestroy> image(
      XGetImage(d, xid, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap));
  if (!image) return {};
  const XImage& im = *image;
  // The masks say where each component lies in a pixel, whatever the visual's order.
  auto component = [](unsigned long p, unsigned long mask) -> std::uint32_t {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    return static_cast<std::uint32_t>(((p & mask) >> shift) * 255 / (mask >> shift));
  };
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(image.get(), x, y);
      px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          (component(p, im.red_mask) << 16) | (component(p, im.green_mask) << 8) | component(p, im.blue_mask);
    }
  return px;
}

// Keeps a window's picture off the screen, in a pixmap of its own that nothing covers, while it lives. The
// X server composites the pixmap onto the screen as before, so nothing changes there.
class offscreen {
 public:
  offscreen(Display* d, Window w) : d_(d), w_(w) {
    int event = 0;
    int error = 0;
    if (!XCompositeQueryExtension(d, &event, &error)) return;
    XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
    redirected_ = true;
  }
  ~offscreen() {
    if (!redirected_) return;
    XCompositeUnredirectWindow(d_, w_, CompositeRedirectAutomatic);
    XSync(d_, False);
  }
  offscreen(const offscreen&) = delete;
  offscreen& operator=(const offscreen&) = delete;

 private:
  Display* d_;               // the connection that asked
  Window w_;                 // the window
  bool redirected_ = false;  // whether the X server has Composite and the window was redirected
};

}  // namespace

std::string writepng(_XDisplay* d, unsigned long xid, const std::string& path,
                     const std::function<void()>& settle) {
  int w = 0;
  int h = 0;
  if (!contentsize(d, xid, w, h) || w <= 0 || h <= 0) return "the window is gone";
  // Off the screen the window's pixmap holds only what its owner draws there, so the owner is asked to draw
  // all of it: an Expose of the whole window (the server's windows have no background, so nothing is cleared
  // first and nothing flickers on the screen).
  const offscreen keep(d, xid);
  XClearArea(d, xid, 0, 0, 0, 0, True);
  XSync(d, False);
  if (settle) settle();
  // The server's last drawing may still be on its way to the X server, which serves its clients in turn;
  // the picture counts once two reads a little apart agree.
  std::vector<std::uint32_t> px = grab(d, xid, w, h);
  for (int tries = 0; tries < settletries; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(settlems));
    std::vector<std::uint32_t> again = grab(d, xid, w, h);
    const bool same = again == px;
    px = std::move(again);
    if (same) break;
  }
  if (px.empty()) return "the X server gave no image of the window";
  surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
    return std::string("cannot make an image: ") + cairo_status_to_string(cairo_surface_status(s.get()));
  cairo_surface_flush(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < h; ++y)
    std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride,
                px.data() + static_cast<std::ptrdiff_t>(y) * w, static_cast<std::size_t>(w) * 4);
  cairo_surface_mark_dirty(s.get());
  const cairo_status_t st = cairo_surface_write_to_png(s.get(), path.c_str());
  if (st != CAIRO_STATUS_SUCCESS) return "cannot write " + path + ": " + cairo_status_to_string(st);
  return {};
}

bool pointto(_XDisplay* d, unsigned long xid, int x, int y) {
  int w = 0;
  int h = 0;
  if (!contentsize(d, xid, w, h)) return false;
  int rx = 0;
  int ry = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, xid, DefaultRootWindow(d), x, h - 1 - y, &rx, &ry, &child)) return false;
  XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
  XSync(d, False);
  return true;
}

bool presskey(_XDisplay* d, unsigned long sym) {
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  return true;
}

void listen(_XDisplay* d, const std::vector<window>& windows) {
  for (const window& w : windows) XSelectInput(d, w.xid, KeyPressMask | StructureNotifyMask);
  XSync(d, False);
}

int nextevent(_XDisplay* d, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == KeyPress) {
        char text[8] = {};
        KeySym sym = 0;
        const int n = XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        if (IsModifierKey(sym)) continue;
        return n > 0 ? static_cast<unsigned char>(text[0]) : 0;
      }
      if (ev.type == UnmapNotify || ev.type == DestroyNotify) return 0;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return -1;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

std::string comparepng(const std::string& a, const std::string& b) {
  surface sa(cairo_image_surface_create_from_png(a.c_str()));
  surface sb(cairo_image_surface_create_from_png(b.c_str()));
  if (cairo_surface_status(sa.get()) != CAIRO_STATUS_SUCCESS) return "cannot read " + a;
  if (cairo_surface_status(sb.get()) != CAIRO_STATUS_SUCCESS) return "cannot read " + b;
  const int w = cairo_image_surface_get_width(sa.get());
  const int h = cairo_image_surface_get_height(sa.get());
  if (w != cairo_image_surface_get_width(sb.get()) || h != cairo_image_surface_get_height(sb.get()))
    return "the images differ in size";
  const int stridea = cairo_image_surface_get_stride(sa.get());
  const int strideb = cairo_image_surface_get_stride(sb.get());
  long differ = 0;
  int fx = -1;
  int fy = -1;
  for (int y = 0; y < h; ++y) {
    const auto* ra = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(sa.get()) +
                                                            static_cast<std::ptrdiff_t>(y) * stridea);
    const auto* rb = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(sb.get()) +
                                                            static_cast<std::ptrdiff_t>(y) * strideb);
    for (int x = 0; x < w; ++x)
      if ((ra[x] & 0xffffff) != (rb[x] & 0xffffff)) {
        if (differ++ == 0) {
          fx = x;
          fy = y;
        }
      }
  }
  if (differ == 0) return {};
  return std::to_string(differ) + " pixels differ, the first at (" + std::to_string(fx) + ", " +
         std::to_string(fy) + ")";
}

}  // namespace snap
