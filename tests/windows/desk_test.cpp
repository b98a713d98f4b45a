// What the server finds of the desk it runs on, under a private X server 3840 pixels wide without a window
// manager: the main display among RandR monitors that the test defines (gd, and where a window goes), and a
// stand-in for a window manager, properties on the root that the test sets, asked about frame extents.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hx5host.hpp"
#include "xprobe.h"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

using namespace testsupport;

struct environment : ::testing::Environment {
  void SetUp() override {
    startxserver(false, 3840, 1080);
    ASSERT_NE(probe(), nullptr);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

// Defines (or redefines) the monitor of that name, with no output of its own.
void setmonitor(const char* name, int x, int w, int h, bool primary) {
  Display* d = probe();
  XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
  m->name = XInternAtom(d, name, False);
  m->x = x;
  m->y = 0;
  m->width = w;
  m->height = h;
  m->mwidth = w / 4;
  m->mheight = h / 4;
  m->primary = primary ? True : False;
  XRRSetMonitor(d, DefaultRootWindow(d), m);
  XRRFreeMonitors(m);
  XSync(d, False);
}

bool anyprimary() {
  Display* d = probe();
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  bool found = false;
  for (int i = 0; i < n; ++i) found = found || m[i].primary;
  XRRFreeMonitors(m);
  return found;
}

// The root's child that process pid made, found without a window manager's list; 0 when there is none.
Window childof(pid_t pid) {
  Display* d = probe();
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    const auto p = cardinals(children[i], "_NET_WM_PID", XA_CARDINAL);
    if (!p.empty() && static_cast<pid_t>(p[0]) == pid) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

struct maindisplay {
  float width;         // gd's width
  float aspect;        // gd's aspect
  int left;            // root x of a window made at display x 0.25
  std::int32_t crres;  // cr's result
};

// A fresh server, which reads the monitors when it connects; gd, then a window a quarter of the way across.
maindisplay measured() {
  hx5host::session s;
  hx5host::options o;
  o.stderrpath = "/dev/null";
  maindisplay out{0, 0, -1, -1};
  if (hx5host::status st = s.start(o); !st) {
    ADD_FAILURE() << st.message;
    return out;
  }
  hx5host::displaymetrics m;
  EXPECT_TRUE(s.gd(m));
  out.width = m.width;
  out.aspect = m.aspect;
  EXPECT_TRUE(s.cr(0, {0.25f, 0.1f, 0.5f, 0.3f}, out.crres));
  Window w = 0;
  EXPECT_TRUE(waitfor([&] { return (w = childof(s.pid())) != 0; }));
  if (w != 0) out.left = geometryof(probe(), w).x;
  s.stop();
  return out;
}

TEST(Monitors, WithoutAPrimaryTheFirstMonitorIsTheMainDisplayElseThePrimaryOne) {
  // Two side by side, neither primary: the first, not the whole 3840-pixel root.
  setmonitor("left", 0, 1920, 1080, false);
  setmonitor("right", 1920, 1600, 900, false);
  ASSERT_FALSE(anyprimary());
  const maindisplay first = measured();
  EXPECT_EQ(first.crres, 0);
  EXPECT_FLOAT_EQ(first.width, 1920.0f);
  EXPECT_FLOAT_EQ(first.aspect, 1080.0f / 1920.0f);
  EXPECT_EQ(first.left, 480);

  // The right one made primary (the X server takes no new flag for a monitor it has, so it is made anew).
  XRRDeleteMonitor(probe(), DefaultRootWindow(probe()), XInternAtom(probe(), "right", False));
  setmonitor("right", 1920, 1600, 900, true);
  ASSERT_TRUE(anyprimary());
  const maindisplay primary = measured();
  EXPECT_EQ(primary.crres, 0);
  EXPECT_FLOAT_EQ(primary.width, 1600.0f);
  EXPECT_FLOAT_EQ(primary.aspect, 900.0f / 1600.0f);
  EXPECT_EQ(primary.left, 1920 + 400);
}

// Requests for frame extents that reach the root, seen by a client that selects its substructure.
int frameasks(Display* d) {
  int n = 0;
  const Atom ask = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == ask) ++n;
  }
  return n;
}

TEST(WindowManagerStandIn, FrameExtentsAreAskedOnlyOfOneThatListsThemAndOnlyOnce) {
  // Its own connection: the stand-in's properties go when it closes, and its events are its own.
  Display* wm = XOpenDisplay(nullptr);
  ASSERT_NE(wm, nullptr);
  const Window root = DefaultRootWindow(wm);
  const Window check = XCreateSimpleWindow(wm, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom checkatom = XInternAtom(wm, "_NET_SUPPORTING_WM_CHECK", False);
  for (Window w : {root, check})
    XChangeProperty(wm, w, checkatom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  XSelectInput(wm, root, SubstructureNotifyMask);
  struct {
    bool listed;  // _NET_REQUEST_FRAME_EXTENTS in _NET_SUPPORTED
    int asks;     // requests for frame extents over three windows
  } const cases[] = {{false, 0}, {true, 1}};
  for (const auto& c : cases) {
    std::vector<Atom> supported{XInternAtom(wm, "_NET_SUPPORTING_WM_CHECK", False),
                                XInternAtom(wm, "_NET_ACTIVE_WINDOW", False)};
    if (c.listed) supported.push_back(XInternAtom(wm, "_NET_REQUEST_FRAME_EXTENTS", False));
    XChangeProperty(wm, root, XInternAtom(wm, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported.data()),
                    static_cast<int>(supported.size()));
    frameasks(wm);
    hx5host::session s;
    hx5host::options o;
    o.stderrpath = "/dev/null";
    ASSERT_TRUE(s.start(o));
    for (int i = 0; i < 3; ++i) {
      std::int32_t r = -1;
      const float left = 0.1f * static_cast<float>(i);
      ASSERT_TRUE(s.cr(i, {left, 0.1f, left + 0.2f, 0.3f}, r));
      EXPECT_EQ(r, 0);
    }
    // Nobody answers: the one wait for the answer is spent and its absence remembered.
    EXPECT_EQ(frameasks(wm), c.asks) << (c.listed ? "listed" : "not listed");
    s.stop();
  }
  XCloseDisplay(wm);
}

}  // namespace
