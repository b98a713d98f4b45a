// Uploads of bitmaps into windows' images. Where the X server shares memory with this process (MIT-SHM, on
// this machine), a bitmap's pixels come to lie in a segment that the server has attached, and an upload is
// one XShmPutImage per damaged box that the server reads straight from them: no copy in this process,
// nothing through the connection. Elsewhere the same pixels go through the connection with XPutImage.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "xaccess.h"

namespace platform {

namespace {

// How many times its own size a bitmap in a private mapping sends through the connection before it moves
// into a memory file: the move (the file's pages, taken afresh, and the copy) costs about what sending the
// whole page through the connection twice does.
constexpr std::size_t movecost = 2;

Bool nothing(Display*, XEvent*, XPointer) {
  return False;
}

// Whether every pixel of box p holds the same value, left in value: the first row is looked at pixel by
// pixel and the others compared with it whole. A page just erased is one colour, and the X server fills it
// from that value far sooner than it would read it.
bool uniform(const unsigned char* data, int stride, const damage::box& p, std::uint32_t& value) {
  const unsigned char* top = data + static_cast<std::size_t>(p.y0) * static_cast<std::size_t>(stride) +
                             static_cast<std::size_t>(p.x0) * 4;
  std::memcpy(&value, top, sizeof value);
  for (int x = 1; x < p.x1 - p.x0; ++x) {
    std::uint32_t v;
    std::memcpy(&v, top + static_cast<std::size_t>(x) * 4, sizeof v);
    if (v != value) return false;
  }
  const auto bytes = static_cast<std::size_t>(p.x1 - p.x0) * 4;
  for (int y = p.y0 + 1; y < p.y1; ++y)
    if (std::memcmp(top + static_cast<std::size_t>(y - p.y0) * static_cast<std::size_t>(stride), top,
                    bytes) != 0)
      return false;
  return true;
}

// The side of the squares in which trim() looks for pixels that are not white.
constexpr int trimtile = 16;

// Opaque white as a bitmap's pixel, the first paint of every window's image.
constexpr std::uint32_t opaquewhite = 0xffffffffU;

// Whether the pixel at p is opaque white.
bool whiteat(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v == opaquewhite;
}

// Shrinks box b to the smallest box that holds every pixel of it that is not opaque white; b holds one.
void crop(const unsigned char* data, int stride, damage::box& b) {
  const auto at = [&](int x, int y) {
    return data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
           static_cast<std::size_t>(x) * 4;
  };
  const auto blankrow = [&](int y) {
    for (int x = b.x0; x < b.x1; ++x)
      if (!whiteat(at(x, y))) return false;
    return true;
  };
  while (b.y0 < b.y1 - 1 && blankrow(b.y0)) ++b.y0;
  while (b.y1 - 1 > b.y0 && blankrow(b.y1 - 1)) --b.y1;
  int x0 = b.x1;
  int x1 = b.x0;
  for (int y = b.y0; y < b.y1; ++y) {
    for (int x = b.x0; x < x0; ++x)
      if (!whiteat(at(x, y))) {
        x0 = x;
        break;
      }
    for (int x = b.x1 - 1; x >= x1; --x)
      if (!whiteat(at(x, y))) {
        x1 = x + 1;
        break;
      }
  }
  if (x0 < x1) {
    b.x0 = x0;
    b.x1 = x1;
  }
}

// The parts of box p that hold pixels other than opaque white, gathered into out as a few boxes: the
// squares of trimtile pixels that hold any, each row of squares in runs, merged as damage merges. A box
// drawn with a thin outline and ticks, as a plot's frame is, leaves its four sides.
void trim(const unsigned char* data, int stride, const damage::box& p, damage& out, int w, int h) {
  static const std::array<std::uint32_t, trimtile> white = [] {
    std::array<std::uint32_t, trimtile> row{};
    row.fill(opaquewhite);
    return row;
  }();
  for (int y0 = p.y0; y0 < p.y1; y0 += trimtile) {
    const int y1 = std::min(y0 + trimtile, p.y1);
    int run = -1;  // the left edge of the run of squares with ink so far, -1 for none
    for (int x0 = p.x0; x0 < p.x1; x0 += trimtile) {
      const int x1 = std::min(x0 + trimtile, p.x1);
      const auto bytes = static_cast<std::size_t>(x1 - x0) * 4;
      bool inked = false;
      for (int y = y0; y < y1 && !inked; ++y)
        inked = std::memcmp(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
                                static_cast<std::size_t>(x0) * 4,
                            white.data(), bytes) != 0;
      if (inked && run < 0) run = x0;
      if (!inked && run >= 0) {
        out.add({run, y0, x0, y1}, w, h);
        run = -1;
      }
    }
    if (run >= 0) out.add({run, y0, p.x1, y1}, w, h);
  }
}

// An XImage over a bitmap's pixels; false when Xlib does not take the layout.
bool describe(XImage& img, unsigned char* data, int w, int h, int stride) {
  img = XImage{};
  img.width = w;
  img.height = h;
  img.format = ZPixmap;
  img.data = reinterpret_cast<char*>(data);
  img.byte_order = imagebyteorder;
  img.bitmap_unit = 32;
  img.bitmap_bit_order = imagebyteorder;
  img.bitmap_pad = 32;
  img.depth = 24;
  img.bytes_per_line = stride;
  img.bits_per_pixel = 32;
  img.red_mask = 0xff0000;
  img.green_mask = 0x00ff00;
  img.blue_mask = 0x0000ff;
  return XInitImage(&img) != 0;
}

}  // namespace

void bitmap::awaitreaders() const {
  Display* d = xs.dpy;
  // The X server carries requests out in order, so it has done with the pixels once anything of a later
  // request has come back: at the latest the completion event that the last upload asked for.
  while (d != nullptr && LastKnownRequestProcessed(d) < reading_) {
    // Reads what has come without blocking, whatever is queued already, and takes nothing out.
    XEvent ev;
    XCheckIfEvent(d, &ev, nothing, nullptr);
    if (LastKnownRequestProcessed(d) >= reading_) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  reading_ = 0;
  xaccess::unlinksegments();
}

const bitmap* xaccess::picture(const window& w) {
  const window::xparts& x = *w.x_;
  const bitmap* b = w.content_ ? w.content_->picture() : nullptr;
  return b != nullptr && xs.direct && b->width_ == x.w && b->height_ == x.h ? b : nullptr;
}

void xaccess::upload(window& w, const bitmap& b) {
  Display* d = xs.dpy;
  window::xparts& x = *w.x_;
  view& v = *w.content_;
  b.flush();
  unsigned char* data = b.pixels_.get();
  XImage img;
  if (!describe(img, data, b.width_, b.height_, b.stride_)) return;
  XShmSegmentInfo info{};
  info.shmseg = b.pixels_.get_deleter().segment;
  info.shmaddr = reinterpret_cast<char*>(data);
  info.readOnly = True;
  img.obdata = reinterpret_cast<char*>(&info);
  const bool shared = xs.shmused && info.shmseg != 0;
  damage whole;
  whole.add({0, 0, b.width_, b.height_}, b.width_, b.height_);
  const damage& parts = v.wholedisplay_ ? whole : v.parts_;
  // A box of one colour is filled with it on the X server, which then reads no pixels of the bitmap; the
  // pixel is the bitmap's own, since the default visual keeps pixels as the bitmap does. Where the image
  // still holds its first paint, a white box is there already (a new page's first picture sends nothing
  // into it), and of any other box only the parts that are not white need to go.
  const unsigned long white = WhitePixel(d, xs.screen);
  damage::box puts[damage::maxboxes * damage::maxboxes];
  int nputs = 0;
  bool sent = false;
  for (int i = 0; i < parts.count(); ++i) {
    const damage::box& p = parts[i];
    std::uint32_t value = 0;
    if (uniform(data, b.stride_, p, value)) {
      if (x.blank && (value & 0xffffffU) == white) continue;
      sent = true;
      XSetForeground(d, x.gc, value & 0xffffffU);
      XFillRectangle(d, x.image, x.gc, p.x0, p.y0, static_cast<unsigned>(p.x1 - p.x0),
                     static_cast<unsigned>(p.y1 - p.y0));
      continue;
    }
    if (!x.blank) {
      puts[nputs++] = p;
      continue;
    }
    // Each part that trim() finds is cropped to what it holds, since its squares reach past that.
    damage ink;
    trim(data, b.stride_, p, ink, b.width_, b.height_);
    for (int k = 0; k < ink.count(); ++k) {
      puts[nputs] = ink[k];
      crop(data, b.stride_, puts[nputs++]);
    }
  }
  std::size_t carried = 0;
  for (int i = 0; i < nputs; ++i) {
    const damage::box& p = puts[i];
    const auto pw = static_cast<unsigned>(p.x1 - p.x0);
    const auto ph = static_cast<unsigned>(p.y1 - p.y0);
    sent = true;
    if (shared) {
      // Only the last put asks for its completion event, which stands for all of them; the pixels are free
      // once the X server has carried that put out, whatever fills came before it.
      const bool last = i == nputs - 1;
      XShmPutImage(d, x.image, x.gc, &img, p.x0, p.y0, p.x0, p.y0, pw, ph, last ? True : False);
      if (last) b.reading_ = NextRequest(d) - 1;
    } else {
      XPutImage(d, x.image, x.gc, &img, p.x0, p.y0, p.x0, p.y0, pw, ph);
      carried += static_cast<std::size_t>(pw) * ph * 4;
    }
  }
  if (sent) x.blank = false;
  // Pixels in a private mapping go through the connection until they have cost it about what their move
  // into a memory file costs; from then on they are shared.
  const bitmap::freepixels& owner = b.pixels_.get_deleter();
  if (xs.shmfd && xs.shmused && owner.segment == 0 && owner.bytes != 0) {
    b.carried_ += carried;
    if (b.carried_ >= movecost * owner.bytes) sharepixels(b);
  }
  // A surface of the drawing library over the image must not trust what it may have kept of it.
  if (x.imagesurface) cairo_surface_mark_dirty(x.imagesurface.get());
}

}  // namespace platform
