// The dispatcher under libFuzzer: arbitrary request buffers and sequences of requests, served in this process
// against a private X server, exactly as the message port would hand them over.
//
// An input is a sequence of frames. A frame is a flags byte, a little-endian 16-bit length n and n bytes. The
// bytes become the start of the transmit buffer (the rest of it is cleared, so that every run of an input
// sees the same bytes), and the dispatcher serves them. The flags say how:
//   bit 0: turn the run loop once afterwards (window events, the display pass, freeing closed windows);
//   bit 1: hand the request over as a forwarded signal instead of a host message, with the signal number in
//          bits 2-7 (SIGTERM, which would end the process, is sent as the work signal instead);
//   bit 2 without bit 1: truncate the buffer's object to n bytes for this one request, as a host might.
// A cursor request (cc, ct) is answered by synthetic Return keys sent to the current slot's window, the first
// before the request and more from a thread of the fixture's until it is served, so that its modal wait ends
// even where the first key reached the window before the operation listened for keys. After every input all
// slots are closed and the raster assembly is dropped, so that inputs do not depend on each other.

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "cocoasignal.h"
#include "host.h"
#include "hx5/wire.h"
#include "platform.h"
#include "raster.h"
#include "windows.h"
#include "xserver.h"

namespace {

namespace wire = hx5::wire;

// The transmit buffer's size: small enough that the fuzzer easily writes lists that run past its end.
constexpr long buffersize = 8192;

// Bytes of a frame's header: the flags and the length.
constexpr std::size_t frameheader = 3;

constexpr unsigned char afterturn = 0x01;
constexpr unsigned char assignal = 0x02;
constexpr unsigned char truncated = 0x04;

// The fuzzer's own fixture, made once per process.
struct fixture {
  sem_t posts{};            // the semaphore the dispatcher posts; sem points here
  Display* keys = nullptr;  // a second connection that sends the synthetic keys
  KETDelegate delegate;     // reads the display size and empties the slot table
};

fixture& setup() {
  static fixture* f = [] {
    // The answerer's thread sends keys on a connection of its own while the server uses its own.
    if (XInitThreads() == 0) std::abort();
    auto* made = new fixture;
    testsupport::startxserver(false, 1440, 900);
    if (!platform::opendisplay()) {
      std::fprintf(stderr, "hx5_fuzz: cannot open the private display\n");
      std::abort();
    }
    made->keys = XOpenDisplay(nullptr);
    if (made->keys == nullptr) std::abort();
    made->delegate.applicationDidFinishLaunching();

    fd = memfd_create("hx5-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, buffersize) != 0) std::abort();
    void* map = mmap(nullptr, buffersize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) std::abort();
    shmbuf = static_cast<unsigned char*>(map);
    shmsize = buffersize;
    guardbuffer();
    if (sem_init(&made->posts, 0, 0) != 0) std::abort();
    sem = &made->posts;
    pid = static_cast<int>(getpid());
    return made;
  }();
  return *f;
}

// Queues a Return key press on window w, where the cursor operation will read it.
void sendreturn(Display* keys, Window w) {
  XKeyEvent k{};
  k.type = KeyPress;
  k.display = keys;
  k.window = w;
  k.root = DefaultRootWindow(keys);
  k.time = CurrentTime;
  k.same_screen = True;
  k.keycode = XKeysymToKeycode(keys, XK_Return);
  XEvent ev{};
  ev.xkey = k;
  XSendEvent(keys, w, False, KeyPressMask, &ev);
  XSync(keys, False);
}

// Answers a cursor request on the current slot's main window while it lives: one Return key at once, and
// another every 50 ms from a thread of its own, which alone uses the fixture's second connection meanwhile.
class answerer {
 public:
  explicit answerer(fixture& f) : keys_(f.keys) {
    const KETView* v = gv[cur];
    if (v == nullptr || v->window() == nullptr || v->window()->xid() == 0) return;
    const Window w = v->window()->xid();
    sendreturn(keys_, w);
    thread_ = std::thread([this, w] {
      while (!done_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done_.load()) sendreturn(keys_, w);
      }
    });
  }
  ~answerer() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  answerer(const answerer&) = delete;
  answerer& operator=(const answerer&) = delete;

 private:
  Display* keys_;                  // the fixture's connection for synthetic keys
  std::atomic<bool> done_{false};  // the request has been served
  std::thread thread_;             // sends the later keys
};

void serveone(fixture& f, unsigned char flags, const std::uint8_t* bytes, std::size_t n) {
  std::memset(shmbuf, 0, buffersize);
  std::memcpy(shmbuf, bytes, n);
  const std::uint32_t code = wire::code(shmbuf[0], shmbuf[1]);
  std::optional<answerer> answer;
  if (code == wire::op::cc || code == wire::op::ct) answer.emplace(f);

  const bool shrink = (flags & (assignal | truncated)) == truncated;
  if (shrink && ftruncate(fd, static_cast<off_t>(n)) != 0) std::abort();
  if ((flags & assignal) != 0) {
    int signum = flags >> 2;
    if (signum == SIGTERM) signum = SIGUSR1;
    unsigned char message[sigmsg::length] = {};
    wire::store<std::int32_t>(message, sigmsg::id, signum);
    wire::store<std::int32_t>(message, sigmsg::body2, signum);
    AppEventHandler(uSG, message, sizeof message);
  } else {
    AppEventHandler(uWK, nullptr, 0);
  }
  answer.reset();
  if (shrink && ftruncate(fd, buffersize) != 0) std::abort();

  // Every handled request posts exactly once and answers -1, 0 or 1; a signal that only logs posts nothing.
  int posts = 0;
  while (sem_trywait(sem) == 0) ++posts;
  const bool handled = (flags & assignal) == 0 || (flags >> 2) == SIGUSR1 || (flags >> 2) == SIGTERM;
  if (posts != (handled ? 1 : 0)) {
    std::fprintf(stderr, "hx5_fuzz: %d posts for one event\n", posts);
    std::abort();
  }
  const std::int32_t result = wire::load<std::int32_t>(shmbuf, wire::hdr::result);
  if (handled && !shrink && (result < -1 || result > 1)) {
    std::fprintf(stderr, "hx5_fuzz: result %d is not an answer\n", result);
    std::abort();
  }
  if ((flags & afterturn) != 0) platform::runonce(platform::defaultmode, 0);
}

void reset() {
  for (int s = 0; s < nslots; ++s) destroy(s);
  cur = 0;
  // A header for no slot is refused, and like every header it ends the assembly in progress.
  unsigned char header[wire::rh::size] = {};
  wire::store<std::int16_t>(header, wire::hdr::window, -1);
  raster(-1, true, header, 0);
  platform::runonce(platform::defaultmode, 0);
  platform::runonce(platform::defaultmode, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = setup();
  std::size_t at = 0;
  while (at + frameheader <= size) {
    const unsigned char flags = data[at];
    std::size_t n = static_cast<std::size_t>(data[at + 1]) | static_cast<std::size_t>(data[at + 2]) << 8;
    at += frameheader;
    if (n > size - at) n = size - at;
    if (n > static_cast<std::size_t>(buffersize)) n = buffersize;
    serveone(f, flags, data + at, n);
    at += n;
  }
  reset();
  return 0;
}
