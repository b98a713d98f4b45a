// The display pass: a marked view drawn into its window's image or its layer, the layers composited over
// the image where they changed, and the result shown.

#include "xaccess.h"

namespace platform {

ownedcontext xaccess::viewcontext(cairo_surface_t* surface, int h, double dx, double dy) {
  ownedcontext cr(cairo_create(surface));
  cairo_matrix_t m;
  cairo_matrix_init(&m, 1, 0, 0, -1, dx, h - dy);
  cairo_set_matrix(cr.get(), &m);
  cairo_set_line_width(cr.get(), 1.0);
  return cr;
}

cairo_status_t xaccess::first(cairo_status_t a, cairo_status_t b) {
  return a != CAIRO_STATUS_SUCCESS ? a : b;
}

cairo_status_t xaccess::drawcontent(window& w) {
  window::xparts& x = *w.x_;
  view& v = *w.content_;
  // A bitmap shown as it is goes to the image without the drawing library.
  if (const bitmap* b = picture(w); b != nullptr) {
    upload(w, *b);
    return CAIRO_STATUS_SUCCESS;
  }
  if (const cairo_status_t made = xlibsurfaces(w); made != CAIRO_STATUS_SUCCESS) return made;
  x.blank = false;
  const ownedcontext owner = viewcontext(x.imagesurface.get(), x.h, 0, 0);
  cairo_t* cr = owner.get();
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return cairo_status(cr);
  // Only the marked parts are drawn, and so sent to the X server: the rest of the image holds what the view
  // showed there last.
  if (!v.wholedisplay_) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    for (int i = 0; i < v.parts_.count(); ++i) {
      const damage::box& b = v.parts_[i];
      cairo_rectangle(cr, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
    }
    cairo_restore(cr);
    cairo_clip(cr);
  }
  if (!v.isOpaque()) {
    cairo_set_source_rgb(cr, windowbackground, windowbackground, windowbackground);
    cairo_paint(cr);
  }
  v.drawRect(cr, v.bounds());
  cairo_surface_flush(x.imagesurface.get());
  return first(cairo_status(cr), cairo_surface_status(x.imagesurface.get()));
}

void xaccess::findink(window& layer, const window& parent, int cols, int rows) {
  window::xparts& x = *layer.x_;
  std::vector<unsigned char>& ink = x.inknow;
  const std::size_t n = static_cast<std::size_t>(cols) * rows;
  ink.assign(n, 0);
  x.across.assign(n, 0);
  if (!x.inkmask) {
    ownedsurface made(cairo_image_surface_create(CAIRO_FORMAT_A8, cols, rows));
    if (cairo_surface_status(made.get()) == CAIRO_STATUS_SUCCESS) x.inkmask = std::move(made);
  }
  const ownedcontext owner(cairo_create(x.inkmask.get()));
  cairo_t* cr = owner.get();
  if (!x.inkmask || cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    // Without the mask the whole layer counts as drawn.
    ink.assign(n, 1);
    return;
  }
  const rect lf = layer.frame();
  const double k = 1.0 / inktile;
  cairo_matrix_t m;
  cairo_matrix_init(&m, k, 0, 0, -k, (lf.x - parent.contentrect_.x) * k,
                    (layer.x_->h - (lf.y - parent.contentrect_.y)) * k);
  cairo_set_matrix(cr, &m);
  cairo_set_line_width(cr, 1.0);
  // The mask is kept between redraws, so the background replaces what the last one drew.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, layer.background_[0], layer.background_[1], layer.background_[2],
                        layer.background_[3]);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  layer.content_->drawRect(cr, layer.content_->bounds());
  const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_surface_flush(x.inkmask.get());
  const unsigned char* data = cairo_image_surface_get_data(x.inkmask.get());
  const int stride = cairo_image_surface_get_stride(x.inkmask.get());
  // Each square with ink marks itself and its eight neighbours: a pass along the rows, then down the
  // columns.
  std::vector<unsigned char>& across = x.across;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (!drawn || data[r * stride + c] != 0)
        for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, cols - 1); ++cc)
          across[static_cast<std::size_t>(r) * cols + cc] = 1;
  for (int r = 0; r < rows; ++r)
    for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, rows - 1); ++rr) {
      const unsigned char* from = &across[static_cast<std::size_t>(rr) * cols];
      unsigned char* to = &ink[static_cast<std::size_t>(r) * cols];
      for (int c = 0; c < cols; ++c) to[c] |= from[c];
    }
}

void xaccess::clipto(cairo_t* cr, const cairo_region_t* region) {
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  }
  cairo_clip(cr);
}

void xaccess::clusters(const cairo_region_t* region, std::vector<cairo_rectangle_int_t>& boxes) {
  boxes.clear();
  long long filled = 0;  // pixels of the region in the last box
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    const long long area = static_cast<long long>(r.width) * r.height;
    if (!boxes.empty()) {
      cairo_rectangle_int_t& b = boxes.back();
      const int x0 = std::min(b.x, r.x);
      const int y0 = std::min(b.y, r.y);
      const int x1 = std::max(b.x + b.width, r.x + r.width);
      const int y1 = std::max(b.y + b.height, r.y + r.height);
      const long long joined = static_cast<long long>(x1 - x0) * (y1 - y0);
      if (joined <= 2 * (filled + area) + clusterslack) {
        b = {x0, y0, x1 - x0, y1 - y0};
        filled += area;
        continue;
      }
    }
    boxes.push_back(r);
    filled = area;
  }
}

cairo_status_t xaccess::drawlayer(window& layer, window& parent, cairo_region_t* damage) {
  window::xparts& x = *layer.x_;
  view& v = *layer.content_;
  const int cols = (x.w + inktile - 1) / inktile;
  const int rows = (x.h + inktile - 1) / inktile;
  // A layer without its first paint is not composited, so nothing of it shows yet; its surface is made when
  // it first draws somewhere.
  if (!x.painted)
    x.ink.assign(static_cast<std::size_t>(cols) * rows, 0);
  else if (x.ink.size() != static_cast<std::size_t>(cols) * rows)
    x.ink.assign(static_cast<std::size_t>(cols) * rows, 1);
  findink(layer, parent, cols, rows);
  const std::vector<unsigned char>& ink = x.inknow;
  // The squares that change, as one rectangle per run along each row.
  x.runs.clear();
  for (int r = 0; r < rows; ++r) {
    const std::size_t row = static_cast<std::size_t>(r) * cols;
    for (int c = 0; c < cols;) {
      if (ink[row + c] == 0 && x.ink[row + c] == 0) {
        ++c;
        continue;
      }
      const int first = c;
      while (c < cols && (ink[row + c] != 0 || x.ink[row + c] != 0)) ++c;
      x.runs.push_back({first * inktile, r * inktile, (c - first) * inktile, inktile});
    }
  }
  const ownedregion changedowner(
      cairo_region_create_rectangles(x.runs.data(), static_cast<int>(x.runs.size())));
  cairo_region_t* changed = changedowner.get();
  const cairo_rectangle_int_t whole{0, 0, x.w, x.h};
  cairo_status_t status =
      first(cairo_region_status(changed), cairo_region_intersect_rectangle(changed, &whole));
  if (status != CAIRO_STATUS_SUCCESS) return status;
  if (!cairo_region_is_empty(changed)) {
    status = surfaces(layer);
    if (status != CAIRO_STATUS_SUCCESS) return status;
    clusters(changed, x.clusters);
    // From here the image changes: until the redraw is complete, every square may hold ink.
    x.ink.assign(x.ink.size(), 1);
    // Drawing is done once per cluster, clipped to it: the window system's temporary masks are as large
    // as the clip's bounds, which for the whole region would be most of the window.
    const rect lf = layer.frame();
    cairo_matrix_t m;
    cairo_matrix_init(&m, 1, 0, 0, -1, lf.x - parent.contentrect_.x, x.h - (lf.y - parent.contentrect_.y));
    for (const cairo_rectangle_int_t& c : x.clusters) {
      const ownedcontext owner(cairo_create(x.imagesurface.get()));
      cairo_t* cr = owner.get();
      cairo_rectangle(cr, c.x, c.y, c.width, c.height);
      cairo_clip(cr);
      cairo_set_matrix(cr, &m);
      cairo_set_line_width(cr, 1.0);
      cairo_save(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(cr, layer.background_[0], layer.background_[1], layer.background_[2],
                            layer.background_[3]);
      cairo_paint(cr);
      cairo_restore(cr);
      v.drawRect(cr, v.bounds());
      status = first(cairo_status(cr), cairo_surface_status(x.imagesurface.get()));
      if (status != CAIRO_STATUS_SUCCESS) return status;
    }
    cairo_surface_flush(x.imagesurface.get());
    // The layer is drawn; should its part of the window not be known, the whole window is composited.
    if (cairo_region_union(damage, changed) != CAIRO_STATUS_SUCCESS) parent.x_->dirty = true;
  }
  x.ink.swap(x.inknow);
  return CAIRO_STATUS_SUCCESS;
}

bool xaccess::layered(const window& w) {
  for (const window* c : w.children_) {
    const window::xparts& cx = *c->x_;
    if (!c->ordered_ || !cx.imagesurface || !cx.painted) continue;
    // A layer laid over the image that has drawn nowhere is clear everywhere, and changes nothing.
    if (!c->opaque_ && std::find(cx.ink.begin(), cx.ink.end(), 1) == cx.ink.end()) continue;
    return true;
  }
  return false;
}

cairo_status_t xaccess::composite(window& w, const cairo_region_t* region) {
  window::xparts& x = *w.x_;
  if (region != nullptr) {
    x.rects.clear();
    for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      x.rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                         static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
    }
  }
  const bool layers = layered(w);
  // Without a layer to show, the picture is the image itself, and back is not kept; once a layer shows, back
  // is built whole.
  if (layers && !x.backed) region = nullptr;
  if (layers) {
    if (const cairo_status_t made = xlibsurfaces(w); made != CAIRO_STATUS_SUCCESS) return made;
    const ownedcontext owner(cairo_create(x.backsurface.get()));
    cairo_t* cr = owner.get();
    if (region != nullptr) clipto(cr, region);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, x.imagesurface.get(), 0, 0);
    cairo_paint(cr);
    for (const window* c : w.children_) {
      if (!c->ordered_ || !c->x_->imagesurface || !c->x_->painted) continue;
      cairo_set_operator(cr, c->opaque_ ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
      cairo_set_source_surface(cr, c->x_->imagesurface.get(), 0, 0);
      cairo_paint_with_alpha(cr, c->alpha_);
    }
    cairo_surface_flush(x.backsurface.get());
    const cairo_status_t status = first(cairo_status(cr), cairo_surface_status(x.backsurface.get()));
    if (status != CAIRO_STATUS_SUCCESS) return status;
  }
  x.backed = layers;
  if (region == nullptr) {
    x.exposed = true;
    return CAIRO_STATUS_SUCCESS;
  }
  showpicture(w, region);
  return CAIRO_STATUS_SUCCESS;
}

void xaccess::showpicture(window& w, const cairo_region_t* region) {
  window::xparts& x = *w.x_;
  if (x.xwin == 0) return;
  // The GC's clip is taken off again for the uploads that share the GC.
  if (region != nullptr)
    XSetClipRectangles(xs.dpy, x.gc, 0, 0, x.rects.data(), static_cast<int>(x.rects.size()), YXBanded);
  else
    x.copied = NextRequest(xs.dpy);
  XCopyArea(xs.dpy, x.backed ? x.back : x.image, x.xwin, x.gc, 0, 0, static_cast<unsigned>(x.w),
            static_cast<unsigned>(x.h), 0, 0);
  if (region != nullptr) XSetClipMask(xs.dpy, x.gc, None);
  // Requests are carried out in order, so a copy sent after the mapping was served came after it.
  if (region == nullptr && x.shownonce) pictureshown(w);
}

void xaccess::pictureshown(window& w) {
  window::xparts& x = *w.x_;
  if (x.pictured || x.xwin == 0) return;
  XSetWindowBackgroundPixmap(xs.dpy, x.xwin, None);
  x.pictured = true;
}

bool xaccess::haslayerimage(const window& c) {
  return c.x_->image != 0 || (!xs.render && c.x_->w > 0);
}

cairo_status_t xaccess::paint(window& w) {
  window::xparts& x = *w.x_;
  cairo_status_t status = surfaces(w);
  if (status != CAIRO_STATUS_SUCCESS) return status;
  const ownedregion damageowner(cairo_region_create());
  cairo_region_t* damage = damageowner.get();
  if (cairo_region_status(damage) != CAIRO_STATUS_SUCCESS) return cairo_region_status(damage);
  if (w.content_ && w.content_->needsdisplay_) {
    view& v = *w.content_;
    status = drawcontent(w);
    // Even a failed upload may have changed part of the image; a partial one changed only its parts, and
    // only they are composited and shown again.
    if (status != CAIRO_STATUS_SUCCESS || v.wholedisplay_) x.dirty = true;
    if (status != CAIRO_STATUS_SUCCESS) return status;
    for (int i = 0; i < v.parts_.count() && !x.dirty; ++i) {
      const damage::box& b = v.parts_[i];
      const cairo_rectangle_int_t r{b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0};
      if (cairo_region_union_rectangle(damage, &r) != CAIRO_STATUS_SUCCESS) x.dirty = true;
    }
    v.setNeedsDisplay(false);
  }
  for (window* c : w.children_) {
    if (!c->content_ || !c->content_->needsdisplay_ || !haslayerimage(*c)) continue;
    status = drawlayer(*c, w, damage);
    if (status != CAIRO_STATUS_SUCCESS) return status;
    c->content_->setNeedsDisplay(false);
  }
  if (x.dirty)
    status = composite(w, nullptr);
  else if (!cairo_region_is_empty(damage))
    status = composite(w, damage);
  if (status != CAIRO_STATUS_SUCCESS) {
    // Whatever the damage was, the next pass builds the whole picture.
    x.dirty = true;
    return status;
  }
  x.dirty = false;
  if (x.exposed) showpicture(w, nullptr);
  x.exposed = false;
  return CAIRO_STATUS_SUCCESS;
}

void xaccess::redisplay(window& w) {
  window::xparts& x = *w.x_;
  if (x.image == 0) {
    // A window too large for its images shows nothing, and there is nothing to draw for it.
    if (w.content_) w.content_->setNeedsDisplay(false);
    for (window* c : w.children_)
      if (c->content_) c->content_->setNeedsDisplay(false);
    x.dirty = x.exposed = false;
    return;
  }
  cairo_status_t status = CAIRO_STATUS_SUCCESS;
  try {
    status = paint(w);
  } catch (const std::bad_alloc&) {
    status = CAIRO_STATUS_NO_MEMORY;
  }
  // One line when a window's redraws begin to fail, not one for every pass that retries.
  if (status != CAIRO_STATUS_SUCCESS && !x.failing)
    std::fprintf(stderr,
                 "hx5:display: window 0x%lx could not be redrawn (%s); it is tried again at each pass\n",
                 static_cast<Window>(x.xwin), cairo_status_to_string(status));
  x.failing = status != CAIRO_STATUS_SUCCESS;
}

void xaccess::displaypass() {
  if (xs.dpy == nullptr) return;
  attach();
  if (xs.shmfailed) shmfallback();
  // Whatever came back since the last pass may show segments attached.
  if (!xs.unlinked.empty()) unlinksegments();
  for (const auto& w : xs.open)
    if ((w->style_ & window::titled) != 0) redisplay(*w);
  // Flushing also reads the connection, twice, so a turn that sent the X server nothing skips it; incoming
  // events reach the loop through the connection's descriptor and its pending check.
  const unsigned long next = NextRequest(xs.dpy);
  if (next != xs.flushed) {
    XFlush(xs.dpy);
    xs.flushed = next;
  }
}

}  // namespace platform
