// The memory that bitmaps share with the X server. A segment is a memory file passed to the X server over the
// connection where it takes one (MIT-SHM 1.2, a local socket), and a System V segment otherwise. The X server
// maps a memory file as a file, whose pages its faults take up to sixteen at a time, where it takes a System
// V segment's a page at each fault: the first upload of a new 800 by 600 page, whose pages the X server had
// not touched, cost it about a quarter of the time from a memory file. A memory file also needs no removal:
// it goes with its last mapping. Shared pages are slow to take, though, so a bitmap that is to be a memory
// file begins in a private mapping and moves into the file only once its uploads through the connection have
// cost about what the move does.

#include <sys/socket.h>

#include <cstdint>

#include "xaccess.h"

namespace platform {

namespace {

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
      // Only a kernel out of memory for its own records fails both; the bitmap's address range is then no
      // longer mapped, and any drawing would fault, so the server ends as it does when the transmit buffer
      // is lost: with one line and status 1, which the host sees as the server's end.
      std::fprintf(stderr,
                   "hx5:display: a bitmap's pixels were lost moving them into shared memory, exiting\n");
      std::exit(1);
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
