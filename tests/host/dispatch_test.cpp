// The dispatcher in the test's own process, against a private X server: what it does when an operation runs
// out of memory, and when the host rewrites the buffer's lengths while a request is being served. The
// transmit buffer is one page of a memfd, mapped in front of a megabyte that is never mapped, so that any
// read past its end faults at once instead of reading whatever lies there.

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cocoasignal.h"
#include "host.h"
#include "hx5/wire.h"
#include "inprocess.h"
#include "platform.h"
#include "windows.h"
#include "workers.h"

// Every allocation through operator new fails while failing is set, as it would when memory runs out.
namespace {
std::atomic<bool> failing{false};
}  // namespace

void* operator new(std::size_t n) {
  if (failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// The non-throwing form fails the same way and takes its storage from the same place, so that every release
// below frees what the replacements gave.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (failing.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(n != 0 ? n : 1);
}
// Out of line, so that the compiler pairs each release with the replacement above, not with the library's.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

namespace wire = hx5::wire;

constexpr long buffersize = 4096;
constexpr std::size_t unmapped = 1 << 20;

// The dispatcher's semaphore, an unnamed one of the test's own.
sem_t posts;
// The test's own connection to the private X server, unused but kept open.
_XDisplay* probe = nullptr;

struct environment : testing::Environment {
  void SetUp() override {
    testsupport::launchinprocess(probe, false);
    void* room = mmap(nullptr, buffersize + unmapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(room, MAP_FAILED);
    fd = memfd_create("hx5-dispatch-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, buffersize), 0);
    ASSERT_NE(mmap(room, buffersize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0), MAP_FAILED);
    shmbuf = static_cast<unsigned char*>(room);
    shmsize = buffersize;
    guardbuffer();
    ASSERT_EQ(sem_init(&posts, 0, 0), 0);
    sem = &posts;
    pid = static_cast<int>(getpid());
  }
};
[[maybe_unused]] testing::Environment* const env = testing::AddGlobalTestEnvironment(new environment);

// What one request gave: its result word, the number of posts, and what it wrote to standard error.
struct answer {
  std::int32_t result = 0;
  int posts = 0;
  std::string lines;
};

// Clears the buffer, lets write fill in a request and serves it as a message from the host would; with
// starved set, every allocation fails while it is served.
answer serve(const std::function<void(unsigned char*)>& write, bool starved = false) {
  std::memset(shmbuf, 0, buffersize);
  write(shmbuf);
  testing::internal::CaptureStderr();
  failing = starved;
  AppEventHandler(uWK, nullptr, 0);
  failing = false;
  answer a;
  a.lines = testing::internal::GetCapturedStderr();
  a.result = wire::load<std::int32_t>(shmbuf, wire::hdr::result);
  while (sem_trywait(sem) == 0) ++a.posts;
  return a;
}

void header(unsigned char* b, const char* op, int window, int count) {
  b[0] = static_cast<unsigned char>(op[0]);
  b[1] = static_cast<unsigned char>(op[1]);
  wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(window));
  wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(count));
}

void opener(unsigned char* b) {
  header(b, "cr", 0, 0);
  wire::store<float>(b, wire::cr::x0, 0.05f);
  wire::store<float>(b, wire::cr::y0, 0.05f);
  wire::store<float>(b, wire::cr::x1, 0.25f);
  wire::store<float>(b, wire::cr::y1, 0.2f);
}

// One record of n points, zig-zagging across the window, in a dr (stroke) or fi (fill) request.
void polyline(unsigned char* b, int n) {
  header(b, "dr", 0, 1);
  const std::size_t r = wire::dr::first;
  wire::store<std::int16_t>(b, r + wire::dr::npts, static_cast<std::int16_t>(n));
  wire::store<std::int16_t>(b, r + wire::dr::lwidth, 3);
  wire::store<std::int16_t>(b, r + wire::dr::lstyle, 2);
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    wire::store<float>(b, r + wire::dr::xplane + 4 * at,
                       0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(n));
    wire::store<float>(b, r + wire::dr::xplane + 4 * (n + at), (i % 2) != 0 ? 0.6f : 0.1f);
  }
}
void polygon(unsigned char* b, int n) {
  header(b, "fi", 0, 1);
  const std::size_t r = wire::fi::first;
  wire::store<std::int16_t>(b, r + wire::fi::npts, static_cast<std::int16_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(i);
    wire::store<float>(b, r + wire::fi::xplane + 4 * at,
                       0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(n));
    wire::store<float>(b, r + wire::fi::xplane + 4 * (n + at), (i % 2) != 0 ? 0.6f : 0.1f);
  }
}

// An operation whose allocation fails answers -1 with one line that names the request (the dispatcher's, or
// the operation's own where it undoes what it began), posts once, and the same request is served once memory
// is there again.
TEST(OutOfMemory, TheRequestIsRefusedWithOneLineAndTheNextIsServed) {
  struct oom {
    const char* name;                             // the request
    std::function<void(unsigned char*)> request;  // writes it
    const char* line;                             // the last line of its refusal
  };
  // Each request needs storage that no request before it has needed: a window not yet open, the most
  // points yet.
  const oom cases[] = {
      {"cr", opener, "hx5:create: no memory for the windows of slot 0; it stays closed\n"},
      {"dr", [](unsigned char* b) { polyline(b, 200); }, "hx5:dr: out of memory, request refused\n"},
      {"fi", [](unsigned char* b) { polygon(b, 240); }, "hx5:fi: out of memory, request refused\n"},
  };
  for (const oom& c : cases) {
    SCOPED_TRACE(c.name);
    const answer refused = serve(c.request, true);
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.posts, 1);
    // The operation may have logged what it began before its storage ran out; the refusal is the last line.
    const std::string line = c.line;
    EXPECT_EQ(refused.lines.find(line), refused.lines.size() - line.size()) << refused.lines;
    const answer served = serve(c.request);
    EXPECT_EQ(served.result, 0) << served.lines;
    EXPECT_EQ(served.posts, 1);
    // The window system's answers to what the request did are taken before the next case.
    testsupport::pump([] { return false; }, 50);
  }
  EXPECT_NE(gv[0], nullptr) << "the window opened once memory was there";
}

// An rh request for slot 0: a grid of iw by ih values on a small square, with a ramp of ntab entries.
void rasterheader(unsigned char* b, int iw, int ih, int ntab) {
  header(b, "rh", 0, 0);
  wire::store<std::int32_t>(b, wire::rh::iw, iw);
  wire::store<std::int32_t>(b, wire::rh::ih, ih);
  wire::store<float>(b, wire::rh::xpmx, 0.1f);
  wire::store<float>(b, wire::rh::ypmx, 0.1f);
  wire::store<std::int32_t>(b, wire::rh::ntab, ntab);
}

// One length that the host rewrites while the server serves its request.
struct rewritten {
  const char* name;                 // what is rewritten, as the test's name
  void (*before)(unsigned char*);   // a request served first, where one is needed
  void (*request)(unsigned char*);  // writes the request with the small value
  std::size_t field;                // offset of the length
  bool wide;                        // an int32 field, not an int16
  std::int32_t small;               // the value that fits
  std::int32_t large;               // the value that does not
};

void line(unsigned char* b) {
  polyline(b, 2);
}
void triangle(unsigned char* b) {
  polygon(b, 3);
}
void chunk(unsigned char* b) {
  header(b, "rd", 0, 1);
  wire::store<float>(b, wire::rd::values, 0.5f);
}
// A million values missing, so that every chunk that is served finds values still missing.
void image(unsigned char* b) {
  rasterheader(b, 1000, 1000, 0);
}
void ramp(unsigned char* b) {
  rasterheader(b, 2, 2, 1);
}

const rewritten rewrites[] = {
    {"drRecordCount", nullptr, line, wire::hdr::count, false, 1, 32767},
    {"drPointCount", nullptr, line, wire::dr::first + wire::dr::npts, false, 2, 32767},
    {"fiRecordCount", nullptr, triangle, wire::hdr::count, false, 1, 32767},
    {"fiCornerCount", nullptr, triangle, wire::fi::first + wire::fi::npts, false, 3, 32767},
    {"rdValueCount", image, chunk, wire::hdr::count, false, 1, 32767},
    {"rhRampSize", nullptr, ramp, wire::rh::ntab, true, 1, 256},
};

class Lengths : public testing::TestWithParam<rewritten> {};

// The host rewrites one length of the request, again and again from another thread, between a value that
// fits the buffer and one that reaches far past its end, while the server serves the request many times. A
// server that read the length a second time after checking it would sooner or later use the large value and
// read past the buffer's end, into the unmapped megabyte behind it. Each request must be either served (the
// check saw the small value) or refused whole, and posted once.
TEST_P(Lengths, RewrittenWhileTheRequestIsServedAreReadOnce) {
  const rewritten& c = GetParam();
  if (gv[0] == nullptr) {
    ASSERT_EQ(serve(opener).result, 0);
  }
  if (c.before != nullptr) {
    const answer a = serve(c.before);
    ASSERT_EQ(a.result, 0) << a.lines;
  }
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (bool big = false; !done.load(std::memory_order_relaxed); big = !big) {
      const std::int32_t v = big ? c.large : c.small;
      if (c.wide)
        std::atomic_ref<std::int32_t>(*reinterpret_cast<std::int32_t*>(shmbuf + c.field)).store(v);
      else
        std::atomic_ref<std::int16_t>(*reinterpret_cast<std::int16_t*>(shmbuf + c.field))
            .store(static_cast<std::int16_t>(v));
    }
  });
  int served = 0;
  int refused = 0;
  // At least 3000 requests, and more until both values have been seen at the check: on a loaded machine the
  // rewriting thread may not run at all during the first few thousand.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; (i < 3000 || served == 0 || refused == 0) && std::chrono::steady_clock::now() < until &&
                  !HasFatalFailure();
       ++i) {
    const answer a = serve(c.request);
    EXPECT_EQ(a.posts, 1);
    if (a.result != 0 && a.result != -1) ADD_FAILURE() << "result " << a.result << ": " << a.lines;
    ++(a.result == 0 ? served : refused);
  }
  done = true;
  host.join();
  // Both values were seen at the check, so the race was run in earnest.
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, Lengths, testing::ValuesIn(rewrites),
                         [](const testing::TestParamInfo<rewritten>& i) {
                           return std::string(i.param.name);
                         });

// The process's CPU seconds so far.
double cpuseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct usage {
  float cpu, dt, dtsys;
};

usage ru() {
  const answer a = serve([](unsigned char* b) { header(b, "ru", 0, 0); });
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.posts, 1);
  return {wire::load<float>(shmbuf, wire::ru::cpu), wire::load<float>(shmbuf, wire::ru::dt),
          wire::load<float>(shmbuf, wire::ru::dtsys)};
}

// The statistics put each second where it belongs: the work of a run-loop source between requests outside
// request handling, the requests' own inside.
TEST(Statistics, WorkBetweenRequestsAndInsideThemIsCountedApart) {
  ASSERT_EQ(serve(opener).result, 0);
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  double burned = 0;  // CPU seconds that the source's last callback took
  platform::addsource(wake[0], platform::defaultmode, [&] {
    char c;
    EXPECT_EQ(read(wake[0], &c, 1), 1);
    const double from = cpuseconds();
    volatile double sink = 0;
    while (cpuseconds() - from < 0.03) sink = sink + 1;
    burned = cpuseconds() - from;
  });
  for (int i = 0; i < 3; ++i) platform::runonce(platform::defaultmode, 0);
  const usage before = ru();
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  for (int i = 0; i < 20 && burned == 0; ++i) platform::runonce(platform::defaultmode, 100);
  ASSERT_GT(burned, 0.0);
  const usage between = ru();
  EXPECT_GE(between.dtsys - before.dtsys, 0.95 * burned);
  EXPECT_LT(between.dt - before.dt, 0.005);
  EXPECT_LE(between.dt + between.dtsys, between.cpu * 1.0001f);

  // Strokes served back to back, with no turn of the loop between them, are request time but for the few
  // instructions of the test between them.
  const double from = cpuseconds();
  int drawn = 0;
  while (cpuseconds() - from < 0.03 || drawn < 3) {
    ASSERT_EQ(serve([](unsigned char* b) {
                polyline(b, 200);
                wire::store<std::int16_t>(b, wire::dr::first + wire::dr::lwidth, 40);
              }).result,
              0);
    ++drawn;
  }
  const double drawing = cpuseconds() - from;
  const usage after = ru();
  EXPECT_GE(after.dt - between.dt, 0.95 * drawing);
  EXPECT_LT(after.dtsys - between.dtsys, 0.005);
  EXPECT_GE(after.cpu - between.cpu, 0.95 * drawing);
  platform::removesource(wake[0]);
  close(wake[0]);
  close(wake[1]);
  ASSERT_EQ(serve([](unsigned char* b) { header(b, "de", 0, 0); }).result, 0);
}

// The guard takes only the faults it is there for. A SIGBUS outside the transmit buffer, one in the buffer
// outside a request, and one that a process sends, all keep the signal's default action.
TEST(BufferGuardDeathTest, OtherBusErrorsEndTheProcess) {
  // Each dying child starts afresh with a buffer of its own, so that truncating it leaves this process's
  // alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A page of a file of the test's own, truncated away under its mapping.
  const auto elsewhere = [] {
    const int other = memfd_create("hx5-dispatch-test-other", MFD_CLOEXEC);
    if (other < 0 || ftruncate(other, buffersize) != 0) std::abort();
    void* map = mmap(nullptr, buffersize, PROT_READ | PROT_WRITE, MAP_SHARED, other, 0);
    if (map == MAP_FAILED || ftruncate(other, 0) != 0) std::abort();
    return static_cast<volatile unsigned char*>(map);
  };
  const auto lostbuffer = [] {
    if (ftruncate(fd, 0) != 0) std::abort();
    return static_cast<volatile unsigned char*>(shmbuf);
  };
  EXPECT_EXIT(
      {
        volatile unsigned char* p = elsewhere();
        beginrequest();
        p[0] = 1;
      },
      testing::KilledBySignal(SIGBUS), "")
      << "a fault outside the buffer during a request";
  EXPECT_EXIT(
      {
        volatile unsigned char* p = lostbuffer();
        p[0] = 1;
      },
      testing::KilledBySignal(SIGBUS), "")
      << "a fault in the buffer outside a request";
  EXPECT_EXIT(
      {
        beginrequest();
        kill(getpid(), SIGBUS);
      },
      testing::KilledBySignal(SIGBUS), "")
      << "a signal sent by a process during a request";
  // The same touch of the lost buffer inside a request is survived.
  EXPECT_EXIT(
      {
        volatile unsigned char* p = lostbuffer();
        beginrequest();
        p[0] = 1;
        std::exit(bufferlost() && endrequest() == 0 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "")
      << "a fault in the buffer during a request";
  // And so is a worker thread's touch: each band waits until both threads are inside one, so the worker
  // surely takes a band.
  EXPECT_EXIT(
      {
        volatile unsigned char* p = lostbuffer();
        workers::resize(2);
        std::atomic<int> entered{0};
        std::atomic<int> zeros{0};
        auto band = [&](int, int) {
          ++entered;
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (entered.load() < 2 && std::chrono::steady_clock::now() < until) {
          }
          if (p[0] == 0) ++zeros;
        };
        beginrequest();
        workers::run(2, band);
        std::exit(zeros.load() == 2 && bufferlost() && endrequest() == 0 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "")
      << "a fault in the buffer from a worker thread during a request";
}

}  // namespace
