// Uploads of bitmaps into windows' images. Where the X server shares memory with this process (MIT-SHM, on
// this machine), a bitmap's pixels come to lie in a segment that the server has attached, and an upload is
// one XShmPutImage per damaged box that the server reads straight from them: no copy in this process,
// nothing through the connection. Elsewhere the same pixels go through the connection with XPutImage.
//
// A segment is a memory file passed to the X server over the connection where it takes one (MIT-SHM 1.2, a
// local socket), and a System V segment otherwise. The X server maps a memory file as a file, whose pages
// its faults take up to sixteen at a time, where it takes a System V segment's a page at each fault: the
// first upload of a new 800 by 600 page, whose pages the X server had not touched, cost it about a quarter
// of the time from a memory file. A memory file also needs no removal: it goes with its last mapping. Shared
// pages are slow to take, though, so a bitmap that is to be a memory file begins in a private mapping and
// moves into the file only once its uploads through the connection have cost about what the move does.

#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "xaccess.h"

namespace platform {

namespace {

// The pixel layout of a bitmap as an X image: 32 bits a pixel, ARGB in this machine's byte order, of which a
// 24-bit visual takes the low three bytes.
constexpr int imagebyteorder = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;

// How many times its own size a bitmap in a private mapping sends through the connection before it moves
// into a memory file: the move (the file's pages, taken afresh, and the copy) costs about what sending the
// whole page through the connection twice does.
constexpr std::size_t movecost = 2;

// Set by the error handler while the attach at connection is checked, when a request of MIT-SHM failed.
bool refused = false;

// Whether the connection runs over a local socket, which alone carries descriptors to the X server.
bool localsocket(Display* d) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  return getsockname(ConnectionNumber(d), reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
         a.ss_family == AF_UNIX;
}

// A memory file of n bytes, mapped here for reading and writing, its descriptor left in fd; null where one
// cannot be had.
unsigned char* memoryfile(std::size_t n, int& fd) {
  fd = memfd_create("hx5-bitmap", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* at = ftruncate(fd, static_cast<off_t>(n)) == 0
                 ? mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                 : MAP_FAILED;
  if (at != MAP_FAILED) return static_cast<unsigned char*>(at);
  close(fd);
  fd = -1;
  return nullptr;
}

// Asks the X server to attach the memory file fd, read only, as a new segment, whose name it returns; the
// request carries the descriptor, which XCB closes once sent. The mapping here keeps the file.
std::uint32_t attachfile(xcb_connection_t* c, int fd, xcb_void_cookie_t* checked) {
  const std::uint32_t segment = xcb_generate_id(c);
  if (checked != nullptr)
    *checked = xcb_shm_attach_fd_checked(c, segment, fd, 1);
  else
    xcb_shm_attach_fd(c, segment, fd, 1);
  return segment;
}

int trapattach(Display* d, XErrorEvent* e) {
  if (e->request_code == xs.shmopcode) {
    refused = true;
    return 0;
  }
  return onerror(d, e);
}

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

// Whether the pixel at p is opaque white.
bool whiteat(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v == 0xffffffffU;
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
  static const std::array<unsigned char, trimtile* 4> white = [] {
    std::array<unsigned char, trimtile * 4> row{};
    row.fill(0xff);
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

// A server that cannot reach this process's memory (from another machine, or in another IPC namespace)
// refuses the attach with an error, and then no segment is made.
attachcheck readuploads() {
  Display* d = xs.dpy;
  const Visual* v = DefaultVisual(d, xs.screen);
  bool packed = false;
  int n = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(d, &n); formats != nullptr) {
    for (int i = 0; i < n; ++i)
      if (formats[i].depth == 24) packed = formats[i].bits_per_pixel == 32;
    XFree(formats);
  }
  xs.direct = packed && DefaultDepth(d, xs.screen) == 24 && v->c_class == TrueColor &&
              v->red_mask == 0xff0000 && v->green_mask == 0x00ff00 && v->blue_mask == 0x0000ff;
  // Shared segments hold the pixels as this machine orders them, and the server reads them as it orders its
  // own; an X server on this machine orders them alike.
  int event = 0;
  int error = 0;
  xs.shm = xs.direct && ImageByteOrder(d) == imagebyteorder &&
           XQueryExtension(d, "MIT-SHM", &xs.shmopcode, &event, &error) && XShmQueryExtension(d);
  attachcheck check;
  if (!xs.shm) return check;
  xs.shm = false;
  check.asked = true;
  // The memory file's attach is checked through XCB, which keeps its error for the check alone.
  if (localsocket(d)) {
    int fd = -1;
    if (unsigned char* page = memoryfile(4096, fd); page != nullptr) {
      check.fdsegment = attachfile(XGetXCBConnection(d), fd, &check.fdattach);
      munmap(page, 4096);
    }
  }
  check.info.shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (check.info.shmid < 0) return check;
  void* at = shmat(check.info.shmid, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    shmctl(check.info.shmid, IPC_RMID, nullptr);
    return check;
  }
  check.info.shmaddr = static_cast<char*>(at);
  check.info.readOnly = True;
  refused = false;
  check.previous = XSetErrorHandler(trapattach);
  check.serial = NextRequest(d);
  XShmAttach(d, &check.info);
  check.sent = true;
  return check;
}

void concludeuploads(attachcheck& check) {
  if (!check.asked) return;
  check.asked = false;
  Display* d = xs.dpy;
  bool fileheld = false;
  if (check.fdsegment != 0) {
    // Waits only where no answer to a later request has come.
    xcb_connection_t* c = XGetXCBConnection(d);
    xcb_generic_error_t* e = xcb_request_check(c, check.fdattach);
    fileheld = e == nullptr;
    std::free(e);
    if (fileheld) xcb_shm_detach(c, check.fdsegment);
    check.fdsegment = 0;
  }
  bool held = false;
  if (check.sent) {
    // An error of the attach comes before the answer to any later request; without one since, a sync waits.
    if (LastKnownRequestProcessed(d) < check.serial) XSync(d, False);
    XSetErrorHandler(check.previous);
    shmctl(check.info.shmid, IPC_RMID, nullptr);
    if (!refused) XShmDetach(d, &check.info);
    shmdt(check.info.shmaddr);
    check.sent = false;
    held = !refused;
  }
  if (!held && !fileheld)
    std::fprintf(
        stderr,
        "hx5:display: the X server cannot attach this process's shared memory; pictures go through the "
        "connection\n");
  xs.shmfd = fileheld;
  xs.shm = held || fileheld;
  xs.shmused = xs.shm;
  if (xs.shm) xs.shmcompletion = XShmGetEventBase(d) + ShmCompletion;
  if (xs.shm) xs.unlinked.reserve(unlinkedroom);
}

unsigned char* xaccess::sharedpixels(std::size_t n, bitmap::freepixels& owner) {
  Display* d = xs.dpy;
  if (d == nullptr || !xs.shm) return nullptr;
  if (xs.shmfd) {
    void* at = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    owner.bytes = n;
    return static_cast<unsigned char*>(at);
  }
  // The attach at connection held, so this one goes without waiting; should it fail all the same, its error
  // turns shared uploads off (shmfallback).
  const int id = shmget(IPC_PRIVATE, n, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  XShmSegmentInfo info{};
  info.shmid = id;
  info.shmaddr = static_cast<char*>(at);
  info.readOnly = True;
  owner.shmid = id;
  // Where the room for segments that wait for their removal is full, the oldest ones are waited for first.
  if (xs.unlinked.size() == xs.unlinked.capacity()) {
    XSync(d, False);
    unlinksegments();
  }
  xs.unlinked.push_back({id, NextRequest(d)});
  XShmAttach(d, &info);
  owner.segment = info.shmseg;
  return static_cast<unsigned char*>(at);
}

void xaccess::unlinksegments(int only) {
  Display* d = xs.dpy;
  const auto attached = [d](unsigned long request) {
    return d == nullptr || LastKnownRequestProcessed(d) >= request;
  };
  if (only >= 0 && !xs.leaving)
    for (const auto& [id, request] : xs.unlinked)
      if (id == only && !attached(request)) XSync(d, False);
  std::erase_if(xs.unlinked, [&](const std::pair<int, unsigned long>& u) {
    if ((only >= 0 && u.first != only) || !attached(u.second)) return false;
    shmctl(u.first, IPC_RMID, nullptr);
    return true;
  });
}

void xaccess::sharepixels(const bitmap& b) {
  b.carried_ = 0;
  bitmap::freepixels& owner = b.pixels_.get_deleter();
  unsigned char* p = b.pixels_.get();
  const std::size_t n = owner.bytes;
  const int fd = memfd_create("hx5-bitmap", MFD_CLOEXEC);
  if (fd < 0) return;
  // The file takes the pixels as they are; then its mapping takes the private one's place, at the same
  // address, so that whatever points into the pixels stays good.
  bool written = ftruncate(fd, static_cast<off_t>(n)) == 0;
  for (std::size_t done = 0; written && done < n;) {
    const ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(done));
    written = w > 0;
    if (written) done += static_cast<std::size_t>(w);
  }
  if (!written) {
    close(fd);
    return;
  }
  if (mmap(p, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != p) {
    // A kernel may have taken the private mapping away all the same: the pixels come back from the file.
    if (mmap(p, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != p ||
        pread(fd, p, n, 0) != static_cast<ssize_t>(n)) {
      std::fprintf(stderr, "hx5:display: a bitmap's pixels were lost moving them into shared memory\n");
      std::abort();
    }
    close(fd);
    return;
  }
  owner.segment = attachfile(XGetXCBConnection(xs.dpy), fd, nullptr);
}

void xaccess::freesharedpixels(unsigned char* p, const bitmap::freepixels& owner) {
  if (owner.shmid >= 0) unlinksegments(owner.shmid);
  if (xs.dpy != nullptr && !xs.leaving) {
    XShmSegmentInfo info{};
    info.shmseg = owner.segment;
    XShmDetach(xs.dpy, &info);
  }
  if (owner.shmid >= 0)
    shmdt(p);
  else
    munmap(p, owner.bytes);
}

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

void xaccess::unlinkall() {
  for (const auto& u : xs.unlinked) shmctl(u.first, IPC_RMID, nullptr);
  xs.unlinked.clear();
}

void xaccess::shmfallback() {
  xs.shmfailed = false;
  if (!xs.shmused) return;
  xs.shm = xs.shmused = false;
  std::fprintf(stderr,
               "hx5:display: a shared-memory request to the X server failed; pictures go through the "
               "connection from now on\n");
  for (const auto& w : xs.open)
    if ((w->style_ & window::titled) != 0 && w->content_) w->content_->setNeedsDisplay(true);
}

}  // namespace platform
