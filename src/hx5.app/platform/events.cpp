// X events: their dispatch to windows and views, the connection as a run-loop source, and the tracked
// events and key characters of the cursor operation's wait.

#include "xaccess.h"

namespace platform {

// XLookupString gives Latin-1, whose codes equal the first 256 of Unicode, so a byte from 0x80 up
// becomes two bytes: 0xe9 gives 0xc3 0xa9. A zero n gives an empty string.
std::string latin1toutf8(const char* s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool ismodifier(KeySym sym) {
  return IsModifierKey(sym) || sym == XK_Scroll_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock;
}

// True for the types that may be handled while a tracking wait runs. Keys, buttons, motion,
// crossings and client messages give false: in that mode they stay queued, for nextevent or for
// the default mode.
bool isinput(int type) {
  switch (type) {
    case KeyPress:
    case KeyRelease:
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
    case EnterNotify:
    case LeaveNotify:
    case ClientMessage:
      return false;
    default:
      return true;
  }
}

Bool housekeeping(Display*, XEvent* ev, XPointer) {
  return isinput(ev->type) ? True : False;
}

// Returning False makes XCheckIfEvent look at every queued event and remove none; the answer goes
// out through the pointer instead.
Bool findhousekeeping(Display*, XEvent* ev, XPointer found) {
  if (isinput(ev->type)) *reinterpret_cast<bool*>(found) = true;
  return False;
}

// Zero matches no mask, so key releases and buttons cannot be waited for through nextevent.
unsigned trackkind(int type) {
  switch (type) {
    case MotionNotify:
      return track::move;
    case EnterNotify:
      return track::enter;
    case LeaveNotify:
      return track::exit;
    case KeyPress:
      return track::key;
    default:
      return 0;
  }
}

Bool tracked(Display*, XEvent* ev, XPointer mask) {
  return (trackkind(ev->type) & *reinterpret_cast<unsigned*>(mask)) != 0 ? True : False;
}

// Types not listed leave the last server time as it was.
void notetime(const XEvent& ev) {
  switch (ev.type) {
    case KeyPress:
    case KeyRelease:
      xs.lasttime = ev.xkey.time;
      break;
    case ButtonPress:
    case ButtonRelease:
      xs.lasttime = ev.xbutton.time;
      break;
    case MotionNotify:
      xs.lasttime = ev.xmotion.time;
      break;
    case EnterNotify:
    case LeaveNotify:
      xs.lasttime = ev.xcrossing.time;
      break;
    case PropertyNotify:
      xs.lasttime = ev.xproperty.time;
      break;
    default:
      break;
  }
}

void xaccess::shown(window& w) {
  // As the window system does when a window comes on screen: tracking areas first, then cursor rectangles.
  if (w.content_) w.content_->updateTrackingAreas();
  for (const window* c : w.children_)
    if (c->content_) c->content_->updateTrackingAreas();
  if (w.content_) w.content_->resetCursorRects();
  for (const window* c : w.children_)
    if (c->content_) c->content_->resetCursorRects();
}

void xaccess::becamekey(window& w) {
  // The other windows lose the key state even when w already has it, but the first responder is
  // told only on a real change, so a repeated FocusIn does not notify it twice.
  for (const auto& other : xs.open)
    if (other.get() != &w) other->key_ = false;
  if (w.key_) return;
  w.key_ = true;
  if (w.firstresponder_ != nullptr) w.firstresponder_->becomeKeyWindow();
}

void xaccess::moved(window& w) {
  window::xparts& x = *w.x_;
  int rx = 0;
  int ry = 0;
  Window child = 0;
  // The position is asked of the server because a ConfigureNotify may give it relative to the
  // window manager's frame.
  if (!XTranslateCoordinates(xs.dpy, x.xwin, xs.root, 0, 0, &rx, &ry, &child)) return;
  const double dx = rx - xs.monitor.x - w.contentrect_.x;
  // Root y runs down from the top while contentrect_ counts up from the monitor's bottom. On a
  // monitor 1080 high at y 0, a window 300 high with its top at 100 has its bottom at 1080 - 100 -
  // 300 = 680; dy is the difference from the old value.
  const double dy = xs.monitor.y + xs.monitor.h - ry - x.h - w.contentrect_.y;
  w.contentrect_.x += dx;
  w.contentrect_.y += dy;
  // Layers move with their window.
  for (window* c : w.children_) {
    c->contentrect_.x += dx;
    c->contentrect_.y += dy;
  }
}

bool xaccess::focusdetail(const XFocusChangeEvent& f) {
  // A keyboard grab does not change the key window, nor do focus moves between the window and its
  // inferiors or focus that merely follows the pointer.
  if (f.mode == NotifyGrab) return false;
  return f.detail == NotifyAncestor || f.detail == NotifyVirtual || f.detail == NotifyNonlinear ||
         f.detail == NotifyNonlinearVirtual;
}

void xaccess::dispatch(XEvent& ev) {
  notetime(ev);
  if (ev.type == MappingNotify) {
    XRefreshKeyboardMapping(&ev.xmapping);
    return;
  }
  if (ev.type == xs.shmcompletion) {
    unlinksegments();
    return;
  }
  window* w = find(ev.xany.window);
  if (w == nullptr) return;
  window::xparts& x = *w->x_;
  switch (ev.type) {
    case Expose:
      // An exposure that the X server made before it carried out a later copy of the whole picture (the one
      // of a window's mapping, before its first picture) has been painted over already.
      if (ev.xexpose.count == 0 && ev.xexpose.serial >= x.copied) x.exposed = true;
      break;
    case MapNotify:
      if (!x.shownonce) {
        x.shownonce = true;
        // The serial of an event is that of the last request the X server had carried out when it made it.
        if (x.copied > ev.xmap.serial) pictureshown(*w);
        shown(*w);
      }
      break;
    case DestroyNotify:
      // Destroyed by another client: the window is gone for good, so it closes as the user's close would
      // and its slot is free for a new one.
      if (ev.xdestroywindow.window == x.xwin) {
        std::fprintf(stderr, "hx5:window: 0x%lx was destroyed by another client, closing it\n",
                     static_cast<Window>(x.xwin));
        x.xwin.forget();
        w->close();
      }
      break;
    case ConfigureNotify: {
      const bool resized = ev.xconfigure.width != x.w || ev.xconfigure.height != x.h;
      moved(*w);
      if (resized && w->delegate_ != nullptr) w->delegate_->windowDidResize();
      break;
    }
    case PropertyNotify:
      if (ev.xproperty.atom == xs.atoms[netframeextents]) {
        x.titlebar = frametop(x.xwin);
        if (x.titlebar >= 0) xs.titlebar = x.titlebar;
      }
      break;
    case FocusIn:
      if (focusdetail(ev.xfocus)) becamekey(*w);
      break;
    case FocusOut:
      if (focusdetail(ev.xfocus)) w->key_ = false;
      break;
    case ClientMessage:
      if (ev.xclient.message_type == xs.atoms[wmprotocols] &&
          static_cast<Atom>(ev.xclient.data.l[0]) == xs.atoms[wmdeletewindow])
        w->close();
      break;
    case EnterNotify:
      entered(*w);
      if (w->content_ && !w->content_->areas_.empty()) w->content_->mouseEntered();
      break;
    case LeaveNotify:
      if (w->content_ && !w->content_->areas_.empty()) w->content_->mouseExited();
      break;
    default:
      break;
  }
}

void xaccess::serve() {
  Display* d = xs.dpy;
  XEventsQueued(d, QueuedAfterReading);
  XEvent ev;
  // The default mode empties the queue. In other modes only housekeeping is taken, and input keeps
  // its order in the queue.
  if ((currentmode() & defaultmode) != 0) {
    // The length is checked before each XNextEvent, which would otherwise block on an empty queue.
    while (XQLength(d) > 0) {
      XNextEvent(d, &ev);
      handle(ev);
    }
  } else {
    while (XCheckIfEvent(d, &ev, housekeeping, nullptr)) handle(ev);
  }
}

// Running out of memory costs one event, and serve goes on with the next.
void xaccess::handle(XEvent& ev) {
  try {
    dispatch(ev);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hx5:x11: no memory to handle an event of type %d; it is dropped\n", ev.type);
  }
}

bool xaccess::pending() {
  Display* d = xs.dpy;
  // Events already read into Xlib's queue no longer make the descriptor readable, so the queue
  // itself is checked. Outside the default mode, input left there does not count, since serve
  // would not take it and the loop would find work forever.
  if (XQLength(d) == 0) return false;
  if ((currentmode() & defaultmode) != 0) return true;
  bool found = false;
  XEvent ev;
  XCheckIfEvent(d, &ev, findhousekeeping, reinterpret_cast<XPointer>(&found));
  return found;
}

void xaccess::keycharacters(window* w, XKeyEvent& k, event& out) {
  char buf[64];
  KeySym sym = NoSymbol;
  int n = 0;
  // Xlib's first lookup of a key loads the keyboard's tables, and like the input method it does not survive
  // an allocation that fails meanwhile: without the room that the input method was denied, a key is taken as
  // one without characters or symbol.
  if (xs.imroomless) {
    out.characters.clear();
    out.keysym = NoSymbol;
    out.modifier = false;
    return;
  }
  // The input context is made at a window's first key and kept. If that fails, this key goes
  // through XLookupString and the next one tries again.
  if (w != nullptr && w->x_->xic == nullptr && w->x_->xwin != 0 && xs.im != nullptr)
    w->x_->xic =
        XCreateIC(xs.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                  static_cast<Window>(w->x_->xwin), XNFocusWindow, static_cast<Window>(w->x_->xwin), nullptr);
  if (w != nullptr && w->x_->xic != nullptr) {
    Status status = 0;
    n = Xutf8LookupString(w->x_->xic, &k, buf, sizeof buf, &sym, &status);
    // On XBufferOverflow n is the size needed, not the bytes written; without this a result of 100
    // would be read from a buffer of 64.
    if (status != XLookupChars && status != XLookupBoth) n = 0;
    // Only these two statuses set sym; otherwise the key's unshifted symbol is used.
    if (status != XLookupKeySym && status != XLookupBoth) sym = XLookupKeysym(&k, 0);
  } else {
    n = XLookupString(&k, buf, sizeof buf, &sym, nullptr);
  }
  // A few bytes fit the string's own storage; a key whose characters would need memory that cannot be had
  // is taken as a key without characters.
  try {
    // The input context gives UTF-8 already; only the plain lookup needs converting.
    if (w != nullptr && w->x_->xic != nullptr)
      out.characters.assign(buf, static_cast<std::size_t>(std::max(n, 0)));
    else
      out.characters = latin1toutf8(buf, std::max(n, 0));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hx5:x11: no memory for the characters of a key; taken as a key without any\n");
    out.characters.clear();
  }
  out.keysym = sym;
  out.modifier = ismodifier(sym);
}

event xaccess::translate(XEvent& ev) {
  event out;
  out.kind = trackkind(ev.type);
  window* w = find(ev.xany.window);
  out.window = w;
  if (w != nullptr && ev.type == EnterNotify) entered(*w);
  const double h = w != nullptr ? w->x_->h : 0;
  switch (ev.type) {
    case MotionNotify:
      out.location = {static_cast<double>(ev.xmotion.x), h - ev.xmotion.y};
      break;
    case EnterNotify:
    case LeaveNotify:
      out.location = {static_cast<double>(ev.xcrossing.x), h - ev.xcrossing.y};
      break;
    case KeyPress:
      out.location = {static_cast<double>(ev.xkey.x), h - ev.xkey.y};
      keycharacters(w, ev.xkey, out);
      break;
    default:
      break;
  }
  return out;
}

void xaccess::freeclosed() {
  // opendisplay registers this ahead of displaypass. Closed windows wait here, so code still
  // running on one when it closes does not lose it underneath.
  xs.closed.clear();
}

void xaccess::attach() {
  // Every display pass calls this, so a failed attempt is repeated until the source is added.
  if (xs.attached) return;
  try {
    xs.attached = addsource(ConnectionNumber(xs.dpy), commonmodes, serve, pending);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hx5:x11: no memory to join the run loop; tried again at the next pass\n");
  }
}

// ---------------------------------------------------------------------------------------------------------
// Tracked events

namespace {

// The longest the cursor operation waits on the connection's descriptor before it looks at Xlib's queue
// again. Xlib's transport reads what the X server has sent while one of its writes waits for room, into a
// buffer of its own, so the display pass that a turn runs before it waits can take a key off the socket and
// leave the descriptor quiet with the key still to be handed on; only the next look at the queue finds it.
constexpr int recheckms = 100;

}  // namespace

event nextevent(unsigned mask, const window* watched) {
  if (xs.dpy == nullptr) return {};
  // Only compared, never followed: a closed window is freed at the start of a later turn.
  const auto gone = [watched] {
    return watched != nullptr && std::none_of(xs.open.begin(), xs.open.end(),
                                              [watched](const auto& w) { return w.get() == watched; });
  };
  if ((mask & track::key) != 0) xaccess::openinput();
  for (;;) {
    // A turn without waiting first: the display pass, and the housekeeping that has arrived.
    runonce(trackingmode, 0);
    if (gone()) return {};
    XEvent ev;
    if (XCheckIfEvent(xs.dpy, &ev, tracked, reinterpret_cast<XPointer>(&mask))) {
      notetime(ev);
      return xaccess::translate(ev);
    }
    runonce(trackingmode, recheckms);
    if (gone()) return {};
  }
}

void sendevent(const event& e) {
  if (e.window == nullptr || e.window->contentView() == nullptr ||
      e.window->contentView()->trackingAreaCount() == 0)
    return;
  if (e.kind == track::enter) e.window->contentView()->mouseEntered();
  if (e.kind == track::exit) e.window->contentView()->mouseExited();
}

}  // namespace platform
