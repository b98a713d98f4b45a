// hx5play --hold under a window manager (openbox): the windows stay after the script until the user has
// closed them all or pressed q in one, and a server that ends meanwhile ends the wait with status 1.

// GoogleTest before Xlib, whose macros (None, Bool) would rename its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "background.h"
#include "snap.h"
#include "xprobe.h"
#include "xserver.h"

namespace {

struct environment : ::testing::Environment {
  void SetUp() override { testsupport::startxserver(true); }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

using testsupport::probe;
using testsupport::readfile;
using testsupport::waitfor;

// Two windows with something drawn in each.
const char* const twowindows =
    "cr 0 0.05 0.05 0.3 0.25\n"
    "st 1 2 1 1,1,1 0.8,0.1,0.1\n"
    "er 0\n"
    "dr 2 1 1 0.1,0.1 0.9,0.5\n"
    "fl\n"
    "cr 1 0.4 0.05 0.65 0.25\n"
    "er 1\n"
    "dr 2 1 1 0.1,0.5 0.9,0.1\n"
    "fl\n";

// hx5play --hold on a script, running in the background; its output in files of the test's own.
struct holding {
  std::string base;  // the script's path, and the output files' prefix
  product::background play;

  holding(const std::string& name, const std::string& script)
      : base(write(name, script)), play({HX5PLAY, "--hold", base}, base + ".out", base + ".err") {}

  static std::string write(const std::string& name, const std::string& script) {
    const std::string path = ::testing::TempDir() + "hx5-hold-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << script;
    return path;
  }
  std::string out() const { return readfile(base + ".out"); }
  std::string err() const { return readfile(base + ".err"); }
  // Whether hx5play has said that it holds n windows.
  bool holds(int n) const {
    return out().find("hold: " + std::to_string(n) + " window" + (n == 1 ? "" : "s") + " open") !=
           std::string::npos;
  }
};

std::vector<snap::window> shown() {
  return snap::windowsof(probe(), -1);
}

// The windows the window manager lists once it lists n; hx5play may report its windows a moment before the
// window manager has taken them all into its list.
std::vector<snap::window> shown(std::size_t n) {
  std::vector<snap::window> ws;
  waitfor([&] {
    ws = shown();
    return ws.size() == n;
  });
  return ws;
}

// Asks the window manager to do what (_NET_ACTIVE_WINDOW, _NET_CLOSE_WINDOW) to w, as a pager would.
void wmrequest(unsigned long w, const char* what) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(probe(), what, False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(probe(), DefaultRootWindow(probe()), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &ev);
  XFlush(probe());
}

// Gives w the keyboard focus through the window manager; whether it has it.
bool focus(unsigned long w) {
  wmrequest(w, "_NET_ACTIVE_WINDOW");
  return waitfor([w] {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(probe(), &f, &revert);
    return f == w;
  });
}

bool exitedwith(int ws, int status) {
  return ws != -1 && WIFEXITED(ws) && WEXITSTATUS(ws) == status;
}

TEST(Hold, EndsOnQPressedInEitherWindowAndOnNoOtherKey) {
  holding h("q.hx5", twowindows);
  ASSERT_TRUE(waitfor([&] { return h.holds(2); }, 15000)) << h.out() << h.err();
  // The replies came first, as without --hold.
  EXPECT_NE(h.out().find("9 fl: result 0"), std::string::npos) << h.out();
  const std::vector<snap::window> ws = shown(2);
  ASSERT_EQ(ws.size(), 2u);

  // Other keys, in either window, change nothing: it still holds after more than one look at the slots.
  for (const snap::window& w : ws) {
    ASSERT_TRUE(focus(w.xid)) << w.title;
    ASSERT_TRUE(snap::presskey(probe(), XK_x));
    ASSERT_TRUE(snap::presskey(probe(), XK_space));
  }
  EXPECT_EQ(h.play.wait(1500), -1) << h.out() << h.err();
  EXPECT_EQ(shown().size(), 2u);

  // q in the second window ends it, and the server with it.
  ASSERT_TRUE(focus(ws[1].xid));
  ASSERT_TRUE(snap::presskey(probe(), XK_q));
  const int ws1 = h.play.wait(10000);
  EXPECT_TRUE(exitedwith(ws1, 0)) << ws1 << "\n" << h.out() << h.err();
  EXPECT_TRUE(waitfor([] { return shown().empty(); }));
  EXPECT_EQ(h.err().find("hx5play:"), std::string::npos) << h.err();
}

TEST(Hold, EndsWhenTheWindowManagerHasClosedEveryWindow) {
  holding h("close.hx5", twowindows);
  ASSERT_TRUE(waitfor([&] { return h.holds(2); }, 15000)) << h.out() << h.err();
  const std::vector<snap::window> ws = shown(2);
  ASSERT_EQ(ws.size(), 2u);

  wmrequest(ws[0].xid, "_NET_CLOSE_WINDOW");
  ASSERT_TRUE(waitfor([] { return shown().size() == 1; })) << "the first window did not close";
  EXPECT_EQ(h.play.wait(1500), -1) << "ended with a window still open\n" << h.out() << h.err();

  wmrequest(ws[1].xid, "_NET_CLOSE_WINDOW");
  const int status = h.play.wait(10000);
  EXPECT_TRUE(exitedwith(status, 0)) << status << "\n" << h.out() << h.err();
  EXPECT_EQ(h.err().find("hx5play:"), std::string::npos) << h.err();
}

TEST(Hold, EndsWithStatus1WhenTheServerDies) {
  holding h("dies.hx5", twowindows);
  ASSERT_TRUE(waitfor([&] { return h.holds(2); }, 15000)) << h.out() << h.err();
  const std::vector<snap::window> ws = shown(2);
  ASSERT_FALSE(ws.empty());
  const std::vector<unsigned long> pid = testsupport::cardinals(ws[0].xid, "_NET_WM_PID", XA_CARDINAL);
  ASSERT_EQ(pid.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid[0]), SIGKILL), 0);
  const int status = h.play.wait(10000);
  EXPECT_TRUE(exitedwith(status, 1)) << status << "\n" << h.out() << h.err();
  EXPECT_NE(h.err().find("hx5play: --hold: "), std::string::npos) << h.err();
}

TEST(Hold, WithNoWindowOpenEndsAtOnce) {
  // Nothing opened, or everything closed again by the script itself: there is nothing to hold.
  const char* const scripts[] = {"gd\n", "cr 2 0.1 0.1 0.3 0.3\nfl\nde 2\n"};
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    holding h("none.hx5", script);
    const int status = h.play.wait(15000);
    EXPECT_TRUE(exitedwith(status, 0)) << status << "\n" << h.out() << h.err();
    EXPECT_EQ(h.out().find("hold:"), std::string::npos) << h.out();
  }
}

}  // namespace
