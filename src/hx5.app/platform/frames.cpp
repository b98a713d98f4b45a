// The methods of views and windows: a view's damage, cursor rectangles and tracking areas; a window's frame,
// order, children, title, focus and closing. Making a window's X side is xwindows.cpp's.

#include "xaccess.h"

namespace platform {

// ---------------------------------------------------------------------------------------------------------
// Views

view::~view() = default;

void view::drawRect(cairo_t*, rect) {}

// Flips the y-up rectangle into rows counted from the top: in a view 100 pixels high, y 20 with
// height 5 becomes rows 75 up to 80. The floors and ceilings widen the box outward, so a pixel
// only partly covered is still drawn.
void view::setNeedsDisplayInRect(rect r) {
  needsdisplay_ = true;
  // A box adds nothing once the whole view is marked.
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

// Matches by address. The erase destroys the area, so the caller's pointer is dangling afterwards.
void view::removeTrackingArea(trackingarea* area) {
  std::erase_if(areas_, [area](const std::unique_ptr<trackingarea>& a) { return a.get() == area; });
}

// ---------------------------------------------------------------------------------------------------------
// Windows

window::window(rect content, unsigned stylemask)
    : contentrect_(content), style_(stylemask), x_(std::make_unique<xparts>()) {
  title_.reserve(titlecapacity);
}

// Defaulted here rather than in the header because destroying x_ needs the complete xparts.
window::~window() = default;

window* window::create(rect content, unsigned stylemask) {
  if (xs.dpy == nullptr) return nullptr;
  try {
    // Room for one more open window, and in the closed list for every open one, so that close() never
    // allocates.
    xs.open.reserve(xs.open.size() + 1);
    // With 2 windows open and 1 closed but not yet freed this reserves 4: the one already there,
    // the 2 open ones and the new one.
    xs.closed.reserve(xs.open.size() + xs.closed.size() + 1);
    // Owned from the start, so that running out of memory while the X window is made frees the
    // window too.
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
    // Set before the question is put, so that a window manager that gives no answer is not asked
    // again.
    xs.extentsasked = true;
    readwm();
    if (xs.wmextents && xs.titlebar < 0) xs.titlebar = askframetop();
  }
  // A negative title bar height means unknown and counts as 0. With a bar of 24, a frame 300 high
  // gives content 276 high at the same lower left corner.
  const double top = std::max(xs.titlebar, 0);
  return {frame.x, frame.y, frame.w, frame.h - top};
}

void window::setContentView(std::unique_ptr<view> content) {
  // The old view is detached first, so that it does not point to this window while it is destroyed
  // on the next line.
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
  // The window's own extents win over the height found for the display as a whole. Both may still
  // be unknown, and then the frame equals the content.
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
  // A moved layer has to be composited again even when its own content needs no redrawing.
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
      // A window manager may have put both windows into frames of its own, and then they are no
      // longer siblings and a plain restacking request fails. This call passes the request on to
      // the window manager in that case.
      XReconfigureWMWindow(xs.dpy, x_->xwin, xs.screen, CWSibling | CWStackMode, &change);
    }
  }
  if (parent_ != nullptr) parent_->x_->dirty = true;
}

void window::addChildWindow(window* child) {
  if (child == nullptr || child == this || closed_) return;
  // Room is made before any link changes, so that a failure here leaves the child with its former
  // parent.
  children_.reserve(children_.size() + 1);
  // A child added again to the same parent leaves its old place and goes to the end, which is the
  // top.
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
  // XStoreName needs a terminating null, which title_ has and the caller's view of the text may
  // lack.
  XStoreName(xs.dpy, x_->xwin, title_.c_str());
}

void window::makeKeyAndOrderFront() {
  if (closed_) return;
  // Must come before makeKeyWindow(), which ignores a window that is not ordered in.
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
    // Goes to the root window with these masks because that is where a window manager listens for
    // such requests.
    XSendEvent(xs.dpy, xs.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
  } else {
    XSetInputFocus(xs.dpy, x_->xwin, RevertToParent, CurrentTime);
  }
}

bool window::makeFirstResponder(view* v) {
  if (v == firstresponder_) return true;
  // A view that refuses leaves the present first responder in place; null clears it without asking
  // anyone.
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
  // X counts rows down from the top: in content 200 high, row 30 becomes y 170.
  return {static_cast<double>(wx), static_cast<double>(t->x_->h - wy)};
}

void window::close() {
  if (closed_) return;
  // Set before the delegate is told, so that a close() from within windowWillClose() returns at
  // once. The delegate still finds the parent, the children and the X resources in place.
  closed_ = true;
  if (delegate_ != nullptr) delegate_->windowWillClose();
  if (parent_ != nullptr) {
    std::erase(parent_->children_, this);
    parent_->x_->dirty = true;
    parent_ = nullptr;
  }
  // The children are not closed with their parent; they only lose it and stay in the open list.
  for (window* c : children_) c->parent_ = nullptr;
  children_.clear();
  key_ = false;
  firstresponder_ = nullptr;
  x_->release();
  auto it = std::find_if(xs.open.begin(), xs.open.end(), [this](const auto& w) { return w.get() == this; });
  if (it != xs.open.end()) {
    // Moved, not destroyed, since this method and its callers may still be using the window.
    // create() reserved the room, so nothing is allocated.
    xs.closed.push_back(std::move(*it));
    xs.open.erase(it);
  }
  if (xs.dpy != nullptr) XFlush(xs.dpy);
}

}  // namespace platform
