// Windows and views over X: titled windows and their images, layers, cursors, tracking and focus.

#include "xaccess.h"

namespace platform {

window* xaccess::find(Window xwin) {
  if (xwin == 0) return nullptr;
  for (const auto& w : xs.open)
    if (w->x_->xwin == xwin) return w.get();
  return nullptr;
}

window* xaccess::top(window* w) {
  while (w != nullptr && w->parent_ != nullptr) w = w->parent_;
  return w != nullptr && (w->style_ & window::titled) != 0 ? w : nullptr;
}

void xaccess::makexwindow(window& w) {
  Display* d = xs.dpy;
  window::xparts& x = *w.x_;
  x.w = clampside(w.contentrect_.w);
  x.h = clampside(w.contentrect_.h);
  const int px = rootx(w.contentrect_);
  const int py = rooty(w.contentrect_, x.h);
  // Until its first picture the window shows the plain background, which the X server paints from its own
  // memory, and not whatever lay beneath it: a window whose picture cannot be built shows it for good. Once
  // a picture has reached the screen the window has no background, so that an exposure is not cleared
  // before the picture is copied back, and does not flash.
  static_assert(windowbackground == 1.0, "the window's first background is the screen's white pixel");
  XSetWindowAttributes a{};
  a.background_pixel = WhitePixel(d, xs.screen);
  a.event_mask = windowevents;
  a.bit_gravity = NorthWestGravity;
  x.xwin = XCreateWindow(d, xs.root, px, py, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h), 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixel | CWEventMask | CWBitGravity, &a);

  // The content area is exactly the rectangle asked for: the WM puts its frame around it and offers no
  // resize.
  // The hints go on the stack: Xlib's allocators for them may find no memory.
  XSizeHints hints{};
  hints.flags = USPosition | USSize | PMinSize | PMaxSize | PWinGravity;
  hints.x = px;
  hints.y = py;
  hints.width = hints.min_width = hints.max_width = x.w;
  hints.height = hints.min_height = hints.max_height = x.h;
  hints.win_gravity = StaticGravity;
  XSetWMNormalHints(d, x.xwin, &hints);
  XWMHints wmhints{};
  wmhints.flags = InputHint | StateHint;
  wmhints.input = True;
  wmhints.initial_state = NormalState;
  XSetWMHints(d, x.xwin, &wmhints);
  char name[] = "hx5";
  char cls[] = "Hx5";
  XClassHint classhint{name, cls};
  XSetClassHint(d, x.xwin, &classhint);
  // The protocols as XSetWMProtocols sets them, with the atom interned at connection: Xlib's own call would
  // intern WM_PROTOCOLS again, waiting for the X server, since the connection's atoms did not go through
  // Xlib's cache.
  if ((w.style_ & window::closable) != 0)
    XChangeProperty(d, x.xwin, xs.atoms[wmprotocols], XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&xs.atoms[wmdeletewindow]), 1);
  const long pid = getpid();
  XChangeProperty(d, x.xwin, xs.atoms[netwmpid], XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);

  // The server-side image; none for a window too large to hold it, which then shows nothing. The display
  // pass gives the image its first paint; the drawing library's surfaces over the pixmaps, and the back
  // pixmap, are made only when drawing or compositing needs them: the library's first surface on a display
  // costs several round trips, and the X server clears every pixmap it makes, whose pages it takes afresh
  // (a millisecond for a page of 800 by 600) while the window's first picture waits behind it.
  if (4ll * x.w * x.h > bitmap::maxbytes) return;
  x.image = XCreatePixmap(d, x.xwin, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h),
                          static_cast<unsigned>(DefaultDepth(d, xs.screen)));
  x.gc = XCreateGC(d, x.xwin, 0, nullptr);
  // The image's first paint, since a new pixmap holds whatever the X server had there, goes with the window
  // rather than with its first picture: the X server takes the pixmap's pages while this process makes the
  // slot's bitmap (bitmap::create hands it the window first), and the first picture, a white page, then
  // sends nothing into the image.
  static_assert(windowbackground == 1.0, "a new image is painted with the screen's white pixel");
  XSetForeground(d, x.gc, WhitePixel(d, xs.screen));
  XFillRectangle(d, x.image, x.gc, 0, 0, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h));
  x.painted = true;
  x.blank = true;
  x.dirty = true;
}

void xaccess::openinput() {
  if (xs.imtried || xs.dpy == nullptr) return;
  // Xlib does not survive an allocation that fails while it loads the locale's tables, so the input method
  // is opened only into room that is there: the address space reserved at connection, given back now, or
  // where that could not be had then, as much found free now, reserved and given back. Nothing else
  // allocates before Xlib takes what it needs of it (the worker threads wait between requests). Without the
  // room, keys give no characters until a later cursor operation finds it.
  if (xs.inputreserve == nullptr) {
    xs.inputreserve = reserveinput();
    if (xs.inputreserve == nullptr) {
      if (!xs.imroomless)
        std::fprintf(stderr,
                     "hx5:x11: no room to open the input method; keys give no characters until a cursor "
                     "operation finds it\n");
      xs.imroomless = true;
      return;
    }
  }
  munmap(xs.inputreserve, inputroom);
  xs.inputreserve = nullptr;
  xs.imtried = true;
  xs.imroomless = false;
  if (XSupportsLocale()) XSetLocaleModifiers("");
  xs.im = XOpenIM(xs.dpy, nullptr, nullptr, nullptr);
  if (xs.im == nullptr) {
    XSetLocaleModifiers("@im=none");
    xs.im = XOpenIM(xs.dpy, nullptr, nullptr, nullptr);
  }
}

void xaccess::makelayerimage(window& layer, const window& parent) {
  window::xparts& x = *layer.x_;
  const window::xparts& px = *parent.x_;
  x.release();
  if (px.image == 0) return;
  x.w = px.w;
  x.h = px.h;
  if (xs.render)
    x.image = XCreatePixmap(xs.dpy, px.xwin, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h), 32);
  x.ink.clear();
  if (layer.content_) layer.content_->setNeedsDisplay(true);
}

ownedsurface xaccess::xlibsurface(Pixmap p, int w, int h, XRenderPictFormat* format) {
  Display* d = xs.dpy;
  ownedsurface s(format != nullptr ? cairo_xlib_surface_create_with_xrender_format(
                                         d, p, ScreenOfDisplay(d, xs.screen), format, w, h)
                                   : cairo_xlib_surface_create(d, p, DefaultVisual(d, xs.screen), w, h));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) s.reset();
  return s;
}

ownedsurface xaccess::imagesurface(int w, int h) {
  ownedsurface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) s.reset();
  return s;
}

void xaccess::dropbroken(ownedsurface& s) {
  if (s && cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) s.reset();
}

cairo_status_t xaccess::surfaces(window& w) {
  window::xparts& x = *w.x_;
  if ((w.style_ & window::titled) != 0) return CAIRO_STATUS_SUCCESS;
  const bool client = !xs.render;
  XRenderPictFormat* format = client ? nullptr : XRenderFindStandardFormat(xs.dpy, PictStandardARGB32);
  if (!client && format == nullptr) return CAIRO_STATUS_NO_MEMORY;
  dropbroken(x.imagesurface);
  if (!x.imagesurface)
    x.imagesurface = client ? imagesurface(x.w, x.h) : xlibsurface(x.image, x.w, x.h, format);
  if (!x.imagesurface) return CAIRO_STATUS_NO_MEMORY;
  if (x.painted) return CAIRO_STATUS_SUCCESS;
  const ownedcontext owner(cairo_create(x.imagesurface.get()));
  cairo_t* cr = owner.get();
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  const cairo_status_t status = cairo_status(cr);
  x.painted = status == CAIRO_STATUS_SUCCESS;
  return status;
}

cairo_status_t xaccess::xlibsurfaces(window& w) {
  window::xparts& x = *w.x_;
  dropbroken(x.imagesurface);
  dropbroken(x.backsurface);
  if (!x.imagesurface) x.imagesurface = xlibsurface(x.image, x.w, x.h, nullptr);
  if (x.back == 0)
    x.back = XCreatePixmap(xs.dpy, x.xwin, static_cast<unsigned>(x.w), static_cast<unsigned>(x.h),
                           static_cast<unsigned>(DefaultDepth(xs.dpy, xs.screen)));
  if (!x.backsurface) x.backsurface = xlibsurface(x.back, x.w, x.h, nullptr);
  return x.imagesurface && x.backsurface ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_NO_MEMORY;
}

void xaccess::setcursor(view& v, bool on) {
  window* t = top(v.window_);
  if (t == nullptr || t->x_->xwin == 0) return;
  window::xparts& x = *t->x_;
  x.crosshairdue = on && xs.crosshair == 0;
  if (!on)
    XUndefineCursor(xs.dpy, x.xwin);
  else if (!x.crosshairdue)
    XDefineCursor(xs.dpy, x.xwin, xs.crosshair);
  v.hascursor_ = on;
}

void xaccess::entered(window& w) {
  window::xparts& x = *w.x_;
  if (!x.crosshairdue || x.xwin == 0) return;
  XDefineCursor(xs.dpy, x.xwin, crosshaircursor());
  x.crosshairdue = false;
}

// ---------------------------------------------------------------------------------------------------------
// Views

view::~view() = default;

void view::drawRect(cairo_t*, rect) {}

void view::setNeedsDisplayInRect(rect r) {
  needsdisplay_ = true;
  if (wholedisplay_) return;
  const int h = static_cast<int>(frame_.h);
  parts_.add({static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(h - r.y - r.h)),
              static_cast<int>(std::ceil(r.x + r.w)), static_cast<int>(std::ceil(h - r.y))},
             static_cast<int>(frame_.w), h);
}

void view::resetCursorRects() {
  if (hascursor_) xaccess::setcursor(*this, false);
}

void view::addCursorRect(rect, cursorshape) {
  xaccess::setcursor(*this, true);
}

trackingarea* view::addTrackingArea(std::unique_ptr<trackingarea> area) {
  trackingarea* raw = area.get();
  areas_.push_back(std::move(area));
  return raw;
}

void view::removeTrackingArea(trackingarea* area) {
  std::erase_if(areas_, [area](const std::unique_ptr<trackingarea>& a) { return a.get() == area; });
}

// ---------------------------------------------------------------------------------------------------------
// Windows

window::window(rect content, unsigned stylemask)
    : contentrect_(content), style_(stylemask), x_(std::make_unique<xparts>()) {
  title_.reserve(titlecapacity);
}

window::~window() = default;

window* window::create(rect content, unsigned stylemask) {
  if (xs.dpy == nullptr) return nullptr;
  try {
    // Room for one more open window, and in the closed list for every open one, so that close() never
    // allocates.
    xs.open.reserve(xs.open.size() + 1);
    xs.closed.reserve(xs.open.size() + xs.closed.size() + 1);
    std::unique_ptr<window> w(new window(content, stylemask));
    if ((stylemask & titled) != 0) xaccess::makexwindow(*w);
    xs.open.push_back(std::move(w));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return xs.open.back().get();
}

rect window::contentRectForFrameRect(rect frame, unsigned stylemask) {
  if ((stylemask & titled) == 0 || xs.dpy == nullptr) return frame;
  // The window manager is asked once, and only where it says it answers; without an answer the content
  // takes the whole frame until a window's own extents arrive.
  if (!xs.extentsasked) {
    xs.extentsasked = true;
    readwm();
    if (xs.wmextents && xs.titlebar < 0) xs.titlebar = askframetop();
  }
  const double top = std::max(xs.titlebar, 0);
  return {frame.x, frame.y, frame.w, frame.h - top};
}

void window::setContentView(std::unique_ptr<view> content) {
  if (content_) content_->window_ = nullptr;
  content_ = std::move(content);
  if (!content_) return;
  content_->window_ = this;
  content_->frame_ = {0, 0, contentrect_.w, contentrect_.h};
  content_->setNeedsDisplay(true);
}

void window::setBackgroundColor(double r, double g, double b, double a) {
  background_[0] = r;
  background_[1] = g;
  background_[2] = b;
  background_[3] = a;
}

rect window::frame() const {
  if ((style_ & titled) == 0) return contentrect_;
  const int known = x_->titlebar >= 0 ? x_->titlebar : xs.titlebar;
  return {contentrect_.x, contentrect_.y, contentrect_.w, contentrect_.h + std::max(known, 0)};
}

void window::setFrame(rect f, bool display) {
  if ((style_ & titled) != 0) {
    // Titled windows keep their size; the frame's lower left is the content's.
    contentrect_.x = f.x;
    contentrect_.y = f.y;
    if (x_->xwin != 0) XMoveWindow(xs.dpy, x_->xwin, rootx(contentrect_), rooty(contentrect_, x_->h));
    return;
  }
  contentrect_ = f;
  if (content_) {
    content_->frame_ = {0, 0, f.w, f.h};
    if (display) content_->setNeedsDisplay(true);
  }
  if (parent_ != nullptr) parent_->x_->dirty = true;
}

void window::setFrameOrigin(point origin) {
  const rect f = frame();
  setFrame({origin.x, origin.y, f.w, f.h}, false);
}

void window::orderAbove(window* other) {
  if (closed_) return;
  ordered_ = true;
  if (x_->xwin != 0) {
    XMapWindow(xs.dpy, x_->xwin);
    if (other != nullptr && other->x_->xwin != 0) {
      XWindowChanges change{};
      change.sibling = other->x_->xwin;
      change.stack_mode = Above;
      XReconfigureWMWindow(xs.dpy, x_->xwin, xs.screen, CWSibling | CWStackMode, &change);
    }
  }
  if (parent_ != nullptr) parent_->x_->dirty = true;
}

void window::addChildWindow(window* child) {
  if (child == nullptr || child == this || closed_) return;
  children_.reserve(children_.size() + 1);
  if (child->parent_ != nullptr) std::erase(child->parent_->children_, child);
  child->parent_ = this;
  children_.push_back(child);
  xaccess::makelayerimage(*child, *this);
  x_->dirty = true;
}

unsigned long window::windowNumber() const {
  return x_->xwin != 0 ? x_->xwin : x_->image;
}

unsigned long window::xid() const {
  return x_->xwin;
}

void window::setTitle(std::string_view title) {
  title_.assign(title);
  if (x_->xwin == 0) return;
  XChangeProperty(xs.dpy, x_->xwin, xs.atoms[netwmname], xs.atoms[utf8string], 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title_.data()), static_cast<int>(title_.size()));
  XStoreName(xs.dpy, x_->xwin, title_.c_str());
}

void window::makeKeyAndOrderFront() {
  if (closed_) return;
  ordered_ = true;
  if (x_->xwin != 0) XMapRaised(xs.dpy, x_->xwin);
  makeKeyWindow();
}

void window::makeKeyWindow() {
  if (closed_ || x_->xwin == 0 || !ordered_) return;
  XRaiseWindow(xs.dpy, x_->xwin);
  if (ewmh()) {
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = x_->xwin;
    ask.xclient.message_type = xs.atoms[netactivewindow];
    ask.xclient.format = 32;
    ask.xclient.data.l[0] = 1;  // the request comes from an application
    ask.xclient.data.l[1] = static_cast<long>(xs.lasttime);
    XSendEvent(xs.dpy, xs.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
  } else {
    XSetInputFocus(xs.dpy, x_->xwin, RevertToParent, CurrentTime);
  }
}

bool window::makeFirstResponder(view* v) {
  if (v == firstresponder_) return true;
  if (v != nullptr && (!v->acceptsFirstResponder() || !v->becomeFirstResponder())) return false;
  firstresponder_ = v;
  return true;
}

point window::mouseLocationOutsideOfEventStream() const {
  const window* t = xaccess::top(const_cast<window*>(this));
  if (t == nullptr || t->x_->xwin == 0) return {};
  Window r = 0;
  Window c = 0;
  int rx = 0;
  int ry = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(xs.dpy, t->x_->xwin, &r, &c, &rx, &ry, &wx, &wy, &mask)) return {};
  return {static_cast<double>(wx), static_cast<double>(t->x_->h - wy)};
}

void window::close() {
  if (closed_) return;
  closed_ = true;
  if (delegate_ != nullptr) delegate_->windowWillClose();
  if (parent_ != nullptr) {
    std::erase(parent_->children_, this);
    parent_->x_->dirty = true;
    parent_ = nullptr;
  }
  for (window* c : children_) c->parent_ = nullptr;
  children_.clear();
  key_ = false;
  firstresponder_ = nullptr;
  x_->release();
  auto it = std::find_if(xs.open.begin(), xs.open.end(), [this](const auto& w) { return w.get() == this; });
  if (it != xs.open.end()) {
    xs.closed.push_back(std::move(*it));
    xs.open.erase(it);
  }
  if (xs.dpy != nullptr) XFlush(xs.dpy);
}

}  // namespace platform
