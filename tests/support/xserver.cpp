// Starts Xvfb and, on request, openbox for the test program, and stops them when it ends.

#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {
namespace {

// The children started here, stopped at exit.
std::vector<pid_t> children;

// How long the X server and the window manager may take to come up.
constexpr auto startlimit = std::chrono::seconds(15);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "testsupport: %s\n", what);
  std::exit(1);
}

void stopall() {
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    kill(*it, SIGTERM);
    waitpid(*it, nullptr, 0);
  }
  children.clear();
}

// Forks and runs argv; the child keeps the descriptor keep (or none when -1) and dies with this process.
pid_t spawn(const std::vector<std::string>& args, int keep) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) fail("fork failed");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // Quiet children: their chatter is not the test's output.
    if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr)
      _exit(1);
    for (int d = 3; d < 1024; ++d)
      if (d != keep) close(d);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  children.push_back(child);
  return child;
}

std::string readdisplay(int fd) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + startlimit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return number;
    number.push_back(c);
  }
  fail("Xvfb did not report its display");
}

// True once a window manager has announced itself on the root window.
bool wmrunning(Display* dpy) {
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &n, &after, &data);
  const bool found = status == Success && data != nullptr && n == 1;
  if (data != nullptr) XFree(data);
  return found;
}

// Waits, until deadline, for the window manager to answer a request for a window's frame extents. It
// announces itself a moment before it takes such requests, and just after it starts its first answer can take
// longer than the server waits for one, which would make the first test's window geometry depend on the
// machine's load; so the request is sent again until an answer comes.
void awaitframeextents(Display* dpy, std::chrono::steady_clock::time_point deadline) {
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  const Window probe = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWEventMask, &a);
  XEvent ask{};
  ask.xclient.type = ClientMessage;
  ask.xclient.window = probe;
  ask.xclient.message_type = XInternAtom(dpy, "_NET_REQUEST_FRAME_EXTENTS", False);
  ask.xclient.format = 32;
  const Atom extents = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
  bool answered = false;
  while (!answered) {
    if (std::chrono::steady_clock::now() > deadline) fail("openbox did not answer for frame extents");
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
    XFlush(dpy);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XEvent ev;
    while (XCheckTypedWindowEvent(dpy, probe, PropertyNotify, &ev)) answered |= ev.xproperty.atom == extents;
  }
  XDestroyWindow(dpy, probe);
  XSync(dpy, False);
}

}  // namespace

void startxserver(bool wm, int screenwidth, int screenheight, const std::vector<std::string>& xvfbargs) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe failed");
  const std::string screen = std::to_string(screenwidth) + "x" + std::to_string(screenheight) + "x24";
  std::vector<std::string> args{
      "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), xvfbargs.begin(), xvfbargs.end());
  spawn(args, fds[1]);
  close(fds[1]);
  const std::string display = ":" + readdisplay(fds[0]);
  close(fds[0]);
  std::atexit(stopall);
  setenv("DISPLAY", display.c_str(), 1);

  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) fail("cannot connect to the private Xvfb");
  if (wm) {
    spawn({"openbox", "--sm-disable"}, -1);
    const auto deadline = std::chrono::steady_clock::now() + startlimit;
    while (!wmrunning(dpy)) {
      if (std::chrono::steady_clock::now() > deadline) fail("openbox did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    awaitframeextents(dpy, deadline);
  }
  XCloseDisplay(dpy);
}

}  // namespace testsupport
