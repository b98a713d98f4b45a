// The cost of one pointer move during the cursor operation, with an empty page and with a page of 1,000,000
// line segments, on a 900 by 630 window of a private X server. A second thread moves the pointer through
// XTEST once the crosshair shows, then presses a key. The server's cost of a move is its main thread's CPU
// time over one operation with many moves, less that of an operation with none, per move; the X server's CPU
// time for the same moves is shown beside it. Prints the figures and the ratio of the two pages.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cursor.h"
#include "drawing.h"
#include "platform.h"
#include "windows.h"
#include "xprobe.h"
#include "xserver.h"

// Xlib's macros (None, Bool) come after the server's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

constexpr int moves = 2000;          // pointer moves in one timed operation
constexpr int rounds = 5;            // operations of each kind; the least costly counts
constexpr int lines = 1000;          // polylines on the full page
constexpr int pointsperline = 1001;  // so lines * (pointsperline - 1) segments

double threadcpums() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// The private X server's process: the child of this process named Xvfb.
pid_t xserverpid() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(Xvfb)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid()) found = pid;
  }
  closedir(d);
  return found;
}

// The X server's user and system CPU time so far, in milliseconds; 0 where it cannot be read.
double xservercpums(pid_t pid) {
  if (pid == 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using testsupport::geometry;

// Whether the window shows a dark pixel at (x, row) of its content, rows counted down from the top.
bool dark(Display* d, unsigned long win, int x, int row) {
  XImage* image = XGetImage(d, win, x, row, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return ((p >> 16) & 0xff) < 0xa0 && ((p >> 8) & 0xff) < 0xa0 && (p & 0xff) < 0xa0;
}

// The user's side of one operation: waits for the crosshair through the content's centre, moves the pointer
// n times between two points inside the window, then presses a key.
void user(unsigned long win, geometry g, int n) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(dark(d, win, 3, g.h / 2) || dark(d, win, 3, g.h / 2 - 1)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < n; ++i) {
    const int x = g.x + (i % 2 == 0 ? g.w / 3 : 2 * g.w / 3);
    const int y = g.y + (i % 2 == 0 ? g.h / 3 : 2 * g.h / 3);
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    if (i % 50 == 0) XSync(d, False);
  }
  const KeyCode k = XKeysymToKeycode(d, XK_a);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

struct cost {
  double server;   // milliseconds of the server's main thread
  double xserver;  // milliseconds of the X server
};

// One operation with n moves; its cost.
cost operation(const geometry& g, int n, pid_t xs) {
  // The pointer rests at the centre, so that the crosshair the user waits for is there.
  Display* d = XOpenDisplay(nullptr);
  XTestFakeMotionEvent(d, DefaultScreen(d), g.x + g.w / 2, g.y + g.h / 2, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  for (int i = 0; i < 10; ++i) platform::runonce(platform::defaultmode, 10);
  platform::syncdisplay();

  float x = 0;
  float y = 0;
  unsigned char key[4] = {};
  std::thread t(user, gv[cur]->window()->xid(), g, n);
  const double c0 = threadcpums();
  const double x0 = xservercpums(xs);
  cursor(false, 0, 0, 0, &x, &y, key, sizeof key);
  platform::runonce(platform::defaultmode, 0);
  platform::syncdisplay();
  const double c1 = threadcpums();
  const double x1 = xservercpums(xs);
  t.join();
  return {c1 - c0, x1 - x0};
}

// The least costly per-move figures over several rounds.
cost permove(const geometry& g, pid_t xs) {
  cost best{1e30, 1e30};
  for (int r = 0; r < rounds; ++r) {
    const cost none = operation(g, 0, xs);
    const cost many = operation(g, moves, xs);
    best.server = std::min(best.server, (many.server - none.server) / moves);
    best.xserver = std::min(best.xserver, (many.xserver - none.xserver) / moves);
  }
  return best;
}

// The share of the slot's bitmap that is not white.
double ink() {
  gc[0]->flush();
  long n = 0;
  for (int r = 0; r < gc[0]->height(); ++r) {
    const unsigned char* row = gc[0]->data() + static_cast<long>(r) * gc[0]->stride();
    for (int c = 0; c < gc[0]->width(); ++c)
      if (row[4 * c] != 0xff || row[4 * c + 1] != 0xff || row[4 * c + 2] != 0xff) ++n;
  }
  return static_cast<double>(n) / (static_cast<double>(gc[0]->width()) * gc[0]->height());
}

void fullpage() {
  const float colour[3] = {0, 0, 0};
  style(1, 1, 0, 1, colour);
  std::vector<float> x(pointsperline);
  std::vector<float> y(pointsperline);
  for (int l = 0; l < lines; ++l) {
    for (int i = 0; i < pointsperline; ++i) {
      x[static_cast<std::size_t>(i)] = static_cast<float>(i) / (pointsperline - 1);
      y[static_cast<std::size_t>(i)] =
          0.35f + 0.3f * std::sin(static_cast<float>(i) * 0.02f + static_cast<float>(l) * 0.1f) *
                      static_cast<float>(l + 1) / lines;
    }
    pathop(false, pointsperline, x.data(), y.data());
  }
}

}  // namespace

int main() {
  testsupport::startxserver(true, 1440, 900);
  if (!platform::opendisplay()) {
    std::fprintf(stderr, "cursor_bench: no display\n");
    return 1;
  }
  static KETDelegate delegate;
  platform::application::sharedApplication().setDelegate(&delegate);
  platform::application::sharedApplication().finishLaunching();
  const pid_t xs = xserverpid();

  create(0, 0.125f, 0.125f, 0.75f, 0.5625f);  // 900 by 630
  cur = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!gv[0]->window()->isKeyWindow() && std::chrono::steady_clock::now() < until)
    platform::runonce(platform::defaultmode, 20);

  Display* d = XOpenDisplay(nullptr);
  const geometry g = testsupport::geometryof(d, gv[0]->window()->xid());
  XCloseDisplay(d);

  const cost empty = permove(g, xs);
  fullpage();
  flush(0);
  const double inked = ink();
  const cost full = permove(g, xs);

  std::printf("cursor: CPU time per pointer move during the operation, %d moves, least of %d rounds\n", moves,
              rounds);
  std::printf("  window %d x %d, page of %d segments (%.0f%% of the pixels inked) against an empty page\n",
              g.w, g.h, lines * (pointsperline - 1), 100 * inked);
  std::printf(
      "  server      empty %.4f ms  full %.4f ms  full/empty %.3f  (a millisecond is %.0f and %.0f moves)\n",
      empty.server, full.server, full.server / empty.server, 1 / empty.server, 1 / full.server);
  if (xs != 0)
    std::printf("  X server    empty %.4f ms  full %.4f ms  full/empty %.3f\n", empty.xserver, full.xserver,
                full.xserver / empty.xserver);
  return 0;
}
