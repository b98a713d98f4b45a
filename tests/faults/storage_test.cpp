// Faults of resources: storage that cannot be had, and a transmit buffer that the host truncates.

#include "fixture.h"

namespace faults {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Storage that cannot be had

std::int32_t smallraster(hx5host::session& s, int slot, hx5host::rect plot = {0.1f, 0.1f, 0.5f, 0.4f}) {
  const hx5host::rampentry ramp[] = {{0, 0, 0, 1}, {1, 1, 0, 0}};
  hx5host::rasterheader h;
  h.iw = 4;
  h.ih = 3;
  h.plot = plot;
  h.data = {0, 0, 1, 1};
  h.ramp = ramp;
  const float values[12] = {0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1, 0.5f};
  return request([&](std::int32_t& r) { return s.raster(slot, h, values, r); });
}

std::int32_t rasterheader(hx5host::session& s, int slot, std::int32_t iw, std::int32_t ih) {
  unsigned char* b = s.buffer();
  std::memset(b, 0, wire::rh::size);
  b[0] = 'r';
  b[1] = 'h';
  wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(slot));
  wire::store<std::int32_t>(b, wire::rh::iw, iw);
  wire::store<std::int32_t>(b, wire::rh::ih, ih);
  wire::store<float>(b, wire::rh::xpmn, 0.1f);
  wire::store<float>(b, wire::rh::ypmn, 0.1f);
  wire::store<float>(b, wire::rh::xpmx, 0.2f);
  wire::store<float>(b, wire::rh::ypmx, 0.15f);
  wire::store<float>(b, wire::rh::xdmx, 1.0f);
  wire::store<float>(b, wire::rh::ydmx, 1.0f);
  const hx5host::status st = s.exchange();
  EXPECT_TRUE(st) << st.message;
  return wire::load<std::int32_t>(b, wire::hdr::result);
}

// A window far larger than any bitmap: the slot opens without one, every drawing request answers and draws
// nothing, and the server goes on.
TEST(Allocation, BitmapOfAnAbsurdWindow) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  EXPECT_EQ(open(s, 2, {0.0f, 0.0f, 40.0f, 30.0f}), 0);
  EXPECT_EQ(line(s), 0);
  EXPECT_EQ(flush(s), 0);
  // An image of a few pixels even at this window's scale: it is accepted and drawn nowhere.
  EXPECT_EQ(smallraster(s, 2, {0.1f, 0.1f, 0.1005f, 0.1005f}), 0);
  EXPECT_EQ(request([&](std::int32_t& r) { return s.er(2, r); }), 0);
  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(2, r); }), 0);
  // The server is whole: a normal slot works.
  EXPECT_EQ(open(s, 0), 0);
  EXPECT_EQ(line(s), 0);
  EXPECT_EQ(smallraster(s, 0), 0);
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// A raster header whose storage passes the limit answers 1 with one line, and the next image is drawn.
TEST(Allocation, RasterAboveTheLimitIsRefused) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  EXPECT_EQ(rasterheader(s, 0, 40000, 40000), 1);
  EXPECT_EQ(log.count("hx5:raster:"), 1);
  EXPECT_EQ(smallraster(s, 0), 0);
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// The server's virtual memory now, in bytes; 0 when it cannot be read.
unsigned long long vmsize(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/statm");
  unsigned long long pages = 0;
  in >> pages;
  return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// Storage below the limit that the system will not give: the server's address space is capped from outside,
// so that the allocation itself fails. The header answers 1, and once the cap is lifted images work again.
TEST(Allocation, RasterStorageThatCannotBeHad) {
  if (testsupport::sanitized)
    GTEST_SKIP() << "the sanitizers' allocator cannot run under an address-space cap";
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const unsigned long long vm = vmsize(s.pid());
  ASSERT_GT(vm, 0u);
  rlimit old{};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, nullptr, &old), 0);
  const rlimit cap{static_cast<rlim_t>(vm + (64ull << 20)), old.rlim_max};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &cap, nullptr), 0);
  // 12000 by 12000 values are 576 MB: under the server's own limit, far over the cap.
  EXPECT_EQ(rasterheader(s, 0, 12000, 12000), 1);
  EXPECT_EQ(line(s), 0);
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &old, nullptr), 0);
  EXPECT_EQ(smallraster(s, 0), 0);
  EXPECT_TRUE(running(s.pid()));
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// The pixels of w that show black, as the X server holds them now; -1 when they cannot be read.
long blackpixels(Display* d, Window w) {
  XSync(d, False);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable) return -1;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  long n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      if ((XGetPixel(image, x, y) & 0xffffff) == 0) ++n;
  XDestroyImage(image);
  return n;
}

// A thick black line across the current slot, shown.
void blackline(hx5host::session& s) {
  const float red[] = {0};
  std::int32_t r = 99;
  ASSERT_TRUE(s.st(1, 12, 0, red, red, red, r));
  const float x[] = {0.1f, 0.9f};
  const float y[] = {0.2f, 0.2f};
  const hx5host::polyline l{12, 1, 0, x, y};
  ASSERT_TRUE(s.dr(std::span(&l, 1), r));
  ASSERT_EQ(r, 0);
  ASSERT_EQ(flush(s), 0);
}

// A bitmap that the system will not give, under the same cap: the slot opens without one, its drawing shows
// nowhere, and the server goes on; once the cap is lifted the slot opens with a bitmap again.
TEST(Allocation, BitmapStorageThatCannotBeHad) {
  if (testsupport::sanitized)
    GTEST_SKIP() << "the sanitizers' allocator cannot run under an address-space cap";
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  ASSERT_EQ(open(s, 0), 0);
  const unsigned long long vm = vmsize(s.pid());
  rlimit old{};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, nullptr, &old), 0);
  const rlimit cap{static_cast<rlim_t>(vm + (4ull << 20)), old.rlim_max};
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &cap, nullptr), 0);
  // 2400 by 1350 pixels: a 13 MB bitmap.
  const hx5host::rect large{0.02f, 0.02f, 0.96f, 0.55f};
  EXPECT_EQ(open(s, 1, large), 0);
  blackline(s);
  const Window w = waitslotwindow(probe, 1);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waitfor([&] { return viewable(probe, w); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(blackpixels(probe, w), 0) << "the slot drew although its bitmap could not be had";
  ASSERT_EQ(prlimit(s.pid(), RLIMIT_AS, &old, nullptr), 0);

  EXPECT_EQ(request([&](std::int32_t& r) { return s.de(1, r); }), 0);
  EXPECT_EQ(open(s, 1, large), 0);
  blackline(s);
  const Window again = waitslotwindow(probe, 1);
  ASSERT_NE(again, 0u);
  // A new window may show black for a moment before its first picture; the line is far less than half of it.
  EXPECT_TRUE(waitfor([&] {
    const long n = blackpixels(probe, again);
    return n > 1000 && n < 2400L * 1350 / 2;
  }));
  EXPECT_TRUE(running(s.pid()));
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// ---------------------------------------------------------------------------------------------------------
// The host truncates the buffer's object (found by the fuzz target: a request in an object truncated to
// nothing raised SIGBUS on its first byte).

// An st request of n colours, all planes zero: its planes run to byte 16 + 12n.
void palette(unsigned char* b, int n) {
  b[0] = 's';
  b[1] = 't';
  wire::store<std::int16_t>(b, wire::st::lstyle, 1);
  wire::store<std::int16_t>(b, wire::st::lwidth, 1);
  wire::store<std::int16_t>(b, wire::st::lcolor, 0);
  wire::store<std::int16_t>(b, wire::st::ncol, static_cast<std::int16_t>(n));
  std::memset(b + wire::st::planes, 0, 12 * static_cast<std::size_t>(n));
}

void usage(unsigned char* b) {
  b[0] = 'r';
  b[1] = 'u';
  wire::store<std::int32_t>(b, wire::ru::cpu, 12345);
}

// A request that touches a page that the truncation removed is refused with one line, wherever the page
// lies; one that stays within the pages left (the last of them may be cut short) is served. Each case
// restores the size afterwards, and the next request is served.
TEST(TruncatedBuffer, RequestsTouchingLostPagesAreRefusedUntilTheSizeIsBack) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  const int fd = shm_open(s.name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  struct caseof {
    const char* what;                 // the case
    off_t size;                       // the object's size during the request
    void (*request)(unsigned char*);  // writes the request
    bool refused;                     // whether it touches a lost page
  };
  const caseof cases[] = {
      {"ru, object truncated to nothing", 0, usage, true},
      // Truncation clears the rest of the page that it cuts short: the colour count reads as 0, no plane is
      // read.
      {"st of 1000 colours, object of 2 bytes", 2, [](unsigned char* b) { palette(b, 1000); }, false},
      {"ru, object of 8 bytes", 8, usage, false},
      {"st of 1000 colours, object of one page", 4096, [](unsigned char* b) { palette(b, 1000); }, true},
      {"st up to the last byte, object of 40000 bytes", 40000, [](unsigned char* b) { palette(b, 5460); },
       true},
      {"st up to the last byte, object one byte short", 65535, [](unsigned char* b) { palette(b, 5460); },
       false},
  };
  for (const caseof& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char* b = s.buffer();
    c.request(b);
    const std::string line = "hx5:Transmit buffer truncated to " + std::to_string(c.size) + " of 65536 bytes";
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    ASSERT_TRUE(s.exchange());
    // Only the bytes that still exist may be looked at.
    if (c.size >= 4) {
      EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), c.refused ? -1 : 0);
    }
    ASSERT_EQ(ftruncate(fd, 65536), 0);
    EXPECT_EQ(log.count(line), c.refused ? 1 : 0);
    hx5host::usage u;
    ASSERT_TRUE(s.ru(u));
    EXPECT_EQ(u.result, 0);
    EXPECT_GT(u.cpu, 0.0f);
  }
  close(fd);
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

// The host truncates the object to nothing while a cursor operation waits for the user: the operation's
// reply, written when the key comes, goes nowhere, the request is refused with one line and posted, and once
// the size is back the server serves as before.
TEST(TruncatedBuffer, DuringACursorOperationTheReplyIsLostAndTheServerLives) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  if (!cursorserved(s)) GTEST_SKIP() << "this server does not serve the cursor requests yet";
  ASSERT_EQ(open(s, 0), 0);
  const Window w = waitslotwindow(probe, 0);
  ASSERT_NE(w, 0u);
  const int fd = shm_open(s.name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  startcursor(s);
  EXPECT_EQ(s.awaitpost(200).code, errc::timeout);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  presskey(probe, w, XK_q);
  EXPECT_TRUE(s.awaitpost(3000));
  ASSERT_EQ(ftruncate(fd, 65536), 0);
  close(fd);
  EXPECT_EQ(log.count("hx5:Transmit buffer truncated to 0 of 65536 bytes, request refused\n"), 1);
  EXPECT_GT(aspect(s, 0), 0.0f);
  unsigned char* b = s.buffer();
  ASSERT_TRUE(running(s.pid()));
  startcursor(s);
  EXPECT_EQ(s.awaitpost(200).code, errc::timeout);
  presskey(probe, w, XK_z);
  ASSERT_TRUE(s.awaitpost(3000));
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), 0);
  EXPECT_EQ(b[wire::cur::key], 'z');
  expectdiagnostics(log);
  EXPECT_TRUE(s.stop());
}

}  // namespace
}  // namespace faults
