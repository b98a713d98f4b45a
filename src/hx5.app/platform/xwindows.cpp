// The X side of windows and views: making a titled window's X window, its image, layers and surfaces, the
// input context, and the crosshair cursor. The classes' own methods are in frames.cpp.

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

}  // namespace platform
