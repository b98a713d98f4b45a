// The plot view class: redraw, cursor rectangles, tracking areas, first responder, key window and close.

#include <unistd.h>

#include <cstdio>
#include <new>

#include "cursor.h"
#include "host.h"
#include "windows.h"

namespace {

// The options of every view's tracking area: entry and exit, moves, whether or not the application is active,
// over the visible part of the view.
constexpr unsigned trackingoptions =
    platform::trackingarea::enteredandexited | platform::trackingarea::mousemoved |
    platform::trackingarea::activealways | platform::trackingarea::invisiblerect;

// The slot whose main view v is, or -1.
int slotof(const KETView* v) {
  for (int s = 0; s < nslots; ++s)
    if (gv[s] == v) return s;
  return -1;
}

}  // namespace

void KETView::drawRect(cairo_t* context, platform::rect dirty) {
  const platform::window* w = window();
  if (w != nullptr && w->parentWindow() != nullptr) {
    crosshair(context, opts(), ox, oy, bounds());
    return;
  }
  const int s = slotof(this);
  if (s < 0 || !gc[s]) return;
  gc[s]->flush();
  platform::drawimage(context, dirty, gc[s]->surface());
}

void KETView::resetCursorRects() {
  std::fprintf(stderr, "hx5:KETView: cursor rect update\n");
  platform::view::resetCursorRects();
  for (int i = 0; i < nslots; ++i) {
    if (gv[i] == nullptr || gv[i]->window() == nullptr || gv[i]->window()->contentView() == nullptr) continue;
    gv[i]->addCursorRect(gv[i]->window()->contentView()->bounds(), platform::cursorshape::crosshair);
  }
}

void KETView::windowDidResize() {
  std::fprintf(stderr, "hx5:KETView: resized\n");
}

bool KETView::isOpaque() const {
  return window() == nullptr || window()->parentWindow() == nullptr;
}

const platform::bitmap* KETView::picture() const {
  const platform::window* w = window();
  if (w == nullptr || w->parentWindow() != nullptr) return nullptr;
  const int s = slotof(this);
  if (s < 0 || !gc[s] || gc[s]->width() != bounds().w || gc[s]->height() != bounds().h) return nullptr;
  return gc[s].get();
}

bool KETView::acceptsFirstResponder() {
  std::fprintf(stderr, "hx5:KETView: first responder?\n");
  return true;
}

bool KETView::becomeFirstResponder() {
  std::fprintf(stderr, "hx5:KETView: became first responder!\n");
  return true;
}

void KETView::becomeKeyWindow() {
  std::fprintf(stderr, "hx5:KETView: became key window!  (pid %d)\n", pid);
  if (getpgid(pid) == -1) hostgone(this);
  platform::window* w = window();
  if (w == nullptr || w->childWindows().empty()) return;
  const platform::rect f = w->frame();
  w->childWindows()[0]->setFrameOrigin({f.x, f.y});
}

void KETView::updateTrackingAreas() {
  std::fprintf(stderr, "hx5:KETView: tracking area update\n");
  platform::view::updateTrackingAreas();
  if (area_ != nullptr) {
    removeTrackingArea(area_);
    area_ = nullptr;
  }
  // The view has room for its one area (see platform::view), so only the area itself is allocated.
  std::unique_ptr<platform::trackingarea> made(new (std::nothrow)
                                                   platform::trackingarea(bounds(), trackingoptions, this));
  if (!made) {
    std::fprintf(stderr,
                 "hx5:KETView: no memory for a tracking area; pointer entry and exit are not tracked here\n");
    return;
  }
  setArea(addTrackingArea(std::move(made)));
}

void KETView::windowWillClose() {
  std::fprintf(stderr, "hx5:KETView: will close.\n");
  const int s = slotof(this);
  if (s < 0) return;
  gc[s].reset();
  cv[s] = nullptr;
  gv[s] = nullptr;
  wvis[s] = 0;
}

void KETView::close() {
  platform::window* w = window();
  if (w == nullptr) return;
  if (!w->childWindows().empty()) w->childWindows()[0]->close();
  w->close();
}
