// What the tests of plot windows under a private X server with the openbox window manager share: the
// server's libraries in this process, the test's own connection that reads back what the X server shows,
// the window manager's view of the windows, requests to it, and a fixture that closes every slot around
// each test.
#pragma once

// gtest and the server's headers come before Xlib's, whose macros (None, Bool) would break them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cursor.h"
#include "host.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "xprobe.h"

namespace x11test {

using namespace testsupport;

inline Display* probe = nullptr;  // the test's own connection, for reading back what the server shows

// Turns the loop for a while, so that what the window manager does in answer has happened.
inline void settle(int ms = 300) {
  pump([] { return false; }, ms);
}

inline std::string property(Window w, const char* name, Atom type) {
  Atom a = XInternAtom(probe, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(probe, w, a, 0, 1024, False, type, &actual, &format, &n, &left, &data) == Success &&
      data != nullptr)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data != nullptr) XFree(data);
  return out;
}

inline std::string title(int slot) {
  return property(slotxid(slot), "_NET_WM_NAME", XInternAtom(probe, "UTF8_STRING", False));
}

inline std::vector<unsigned long> clients() {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  XSync(probe, False);
  if (XGetWindowProperty(probe, DefaultRootWindow(probe), XInternAtom(probe, "_NET_CLIENT_LIST", False), 0,
                         64, False, XA_WINDOW, &actual, &format, &n, &left, &data) == Success &&
      data != nullptr)
    out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
  if (data != nullptr) XFree(data);
  return out;
}

inline bool managed(unsigned long w) {
  for (unsigned long c : clients())
    if (c == w) return true;
  return false;
}

// Sends a request to the window manager as a pager would.
inline void wmrequest(unsigned long w, const char* what) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(probe, what, False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;
  XSendEvent(probe, DefaultRootWindow(probe), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(probe);
}

struct WindowsX11 : ::testing::Test {
  void SetUp() override { closeall(); }
  void TearDown() override { closeall(); }
  static void closeall() {
    for (int s = 0; s < nslots; ++s) destroy(s);
    cur = 0;
    settle(100);
  }
};

}  // namespace x11test
