// What the dispatcher's tests share: the transmit buffer, which is one page of a memfd mapped in front of a
// megabyte that is never mapped, so that any read past its end faults at once instead of reading whatever
// lies there; allocations that fail on demand; and short forms of serving a request and of writing one.
// dispatchfixture.cpp sets the buffer up once for the whole program, against a private X server.
#pragma once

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

namespace dispatchtest {

// Every allocation through operator new fails while this is set, as it would when memory runs out.
inline std::atomic<bool> failing{false};

namespace wire = hx5::wire;

inline constexpr long buffersize = 4096;
inline constexpr std::size_t unmapped = 1 << 20;

// The dispatcher's semaphore, an unnamed one of the test's own.
inline sem_t posts;
// The test's own connection to the private X server, unused but kept open.
inline _XDisplay* probe = nullptr;

// What one request gave: its result word, the number of posts, and what it wrote to standard error.
struct answer {
  std::int32_t result = 0;
  int posts = 0;
  std::string lines;
};

// Clears the buffer, lets write fill in a request and serves it as a message from the host would; with
// starved set, every allocation fails while it is served.
inline answer serve(const std::function<void(unsigned char*)>& write, bool starved = false) {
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

inline void header(unsigned char* b, const char* op, int window, int count) {
  b[0] = static_cast<unsigned char>(op[0]);
  b[1] = static_cast<unsigned char>(op[1]);
  wire::store<std::int16_t>(b, wire::hdr::window, static_cast<std::int16_t>(window));
  wire::store<std::int16_t>(b, wire::hdr::count, static_cast<std::int16_t>(count));
}

inline void opener(unsigned char* b) {
  header(b, "cr", 0, 0);
  wire::store<float>(b, wire::cr::x0, 0.05f);
  wire::store<float>(b, wire::cr::y0, 0.05f);
  wire::store<float>(b, wire::cr::x1, 0.25f);
  wire::store<float>(b, wire::cr::y1, 0.2f);
}

// One record of n points, zig-zagging across the window, in a dr (stroke) or fi (fill) request.
inline void polyline(unsigned char* b, int n) {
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
inline void polygon(unsigned char* b, int n) {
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

}  // namespace dispatchtest
