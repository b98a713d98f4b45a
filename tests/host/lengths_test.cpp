// The dispatcher when the host rewrites the buffer's lengths while a request is being served.

#include "dispatchfixture.h"

#include <ostream>

namespace dispatchtest {
namespace {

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

// A case prints as its name: GoogleTest would print its bytes, addresses included, into the test's listing,
// which then changed from run to run.
void PrintTo(const rewritten& r, std::ostream* os) {
  *os << r.name;
}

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

}  // namespace
}  // namespace dispatchtest
