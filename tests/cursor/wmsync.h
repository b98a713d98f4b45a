// What the tests of the cursor area share: waiting for the window manager.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace cursortest {

// Waits until the window manager has handled every request sent to it before this call: it answers requests
// in order, and a request for a window's frame extents is answered by a property that can be watched. The
// focus changes that the server asks of it are then done, so that keys typed next reach the focused window.
inline void syncwm(Display* d) {
  XSetWindowAttributes a{};
  a.event_mask = PropertyChangeMask;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, CopyFromParent, InputOnly,
                                 CopyFromParent, CWEventMask, &a);
  const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  XEvent ask{};
  ask.xclient.type = ClientMessage;
  ask.xclient.window = w;
  ask.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  ask.xclient.format = 32;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
  XSync(d, False);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < until) {
    XEvent ev;
    if (XCheckTypedWindowEvent(d, w, PropertyNotify, &ev)) {
      answered = ev.xproperty.atom == extents;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XDestroyWindow(d, w);
  XSync(d, False);
}

}  // namespace cursortest
