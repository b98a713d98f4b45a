// The main display on a desk of several monitors: the server's display metrics (gd) and where a window goes,
// under a private X server 3840 pixels wide whose RandR monitors the test defines itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace
