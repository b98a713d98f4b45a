// Reading back what a server under test shows.

#include "xprobe.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// The probe's own connection, and the error handler that was in place when it was opened.
Display* probed = nullptr;
// Xlib keeps one error handler for the whole process, not one per connection, so quiet has to pass
// on what is not the probe's.
XErrorHandler others = nullptr;

// The probe asks about windows that may be gone by the time its request arrives, so its own errors are
// expected and dropped; the errors of other connections (a server under test in this process) still reach
// their handler.
int quiet(Display* d, XErrorEvent* e) {
  if (d == probed || others == nullptr) return 0;
  return others(d, e);
}

}  // namespace

Display* probe() {
  // The static initialiser runs once: later calls share this connection, and a failed open is not
  // tried again.
  static Display* const dpy = [] {
    probed = XOpenDisplay(nullptr);
    if (probed != nullptr) others = XSetErrorHandler(quiet);
    return probed;
  }();
  return dpy;
}

bool waitfor(const std::function<bool()>& done, int ms) {
  // The answer is the one that ended the wait: a condition that held for a moment is not asked again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Asked before the clock is read, so done runs at least once even when ms is 0, and once more
    // after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<unsigned long> cardinals(Window w, const char* name, Atom type) {
  Display* d = probe();
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  XSync(d, False);
  // The length counts 32-bit units, so at most 64 values are read. Xlib hands format 32 data back
  // as an array of longs, even where a long has 64 bits, hence the cast below. A missing property,
  // another type or a vanished window gives an empty vector.
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 64, False, type, &actual, &format, &n, &left,
                         &data) == Success &&
      data != nullptr && format == 32)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
  if (data != nullptr) XFree(data);
  return out;
}

std::string netwmname(Window w) {
  Display* d = probe();
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::string out;
  // 256 units of four bytes: a title is cut after 1024 bytes.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &n, &left,
                         &data) == Success &&
      data != nullptr)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data != nullptr) XFree(data);
  return out;
}

std::vector<Window> windowsof(pid_t pid) {
  std::vector<Window> out;
  // The window manager keeps this list on the root window, so without one no window is found.
  for (unsigned long w : cardinals(DefaultRootWindow(probe()), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const auto p = cardinals(w, "_NET_WM_PID", XA_CARDINAL);
    if (!p.empty() && static_cast<pid_t>(p[0]) == pid) out.push_back(w);
  }
  return out;
}

Window windowof(pid_t pid) {
  // The client list runs in order of first mapping, so this is the process's oldest listed window.
  const std::vector<Window> all = windowsof(pid);
  return all.empty() ? 0 : all.front();
}

Window titled(pid_t pid, const std::string& title) {
  for (Window w : windowsof(pid))
    if (netwmname(w) == title) return w;
  return 0;
}

void askclose(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask X delivers the event to the client that created the window, whatever
  // that client has selected.
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
}

geometry geometryof(Display* d, Window w) {
  Window root = 0;
  Window child = 0;
  int gx = 0;
  int gy = 0;
  unsigned gw = 0;
  unsigned gh = 0;
  unsigned border = 0;
  unsigned depth = 0;
  XGetGeometry(d, w, &root, &gx, &gy, &gw, &gh, &border, &depth);
  int rx = 0;
  int ry = 0;
  // XGetGeometry's position is relative to the parent, which may be the window manager's frame, so
  // the window's own origin is translated to root coordinates instead.
  XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child);
  return {rx, ry, static_cast<int>(gw), static_cast<int>(gh)};
}

screenshot::screenshot(Display* d, Window w) {
  const geometry g = geometryof(d, w);
  w_ = g.w;
  h_ = g.h;
  image_ = XGetImage(d, w, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_), AllPlanes, ZPixmap);
}

screenshot::~screenshot() {
  if (image_ != nullptr) XDestroyImage(image_);
}

unsigned long screenshot::at(int x, int y) const {
  if (image_ == nullptr || x < 0 || y < 0 || x >= w_ || y >= h_) return 0xffffff;
  // Rows count up from the bottom: in a window 768 high, y 0 reads image row 767. The mask keeps
  // the 24 colour bits.
  return XGetPixel(image_, x, h_ - 1 - y) & 0xffffff;
}

unsigned long shownpixel(Window w, int x, int y) {
  Display* d = probe();
  XWindowAttributes a{};
  // 0xDEAD stands for a failed read, so a waitfor on some other colour simply keeps trying.
  if (XGetWindowAttributes(d, w, &a) == 0) return 0xDEAD;
  XImage* image = XGetImage(d, w, x, a.height - 1 - y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0xDEAD;
  const unsigned long v = XGetPixel(image, 0, 0) & 0xFFFFFF;
  XDestroyImage(image);
  return v;
}

std::string readfile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string.
  s << in.rdbuf();
  return s.str();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace testsupport
