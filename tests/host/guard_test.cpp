// The buffer guard takes only the faults it is there for.

#include "dispatchfixture.h"

namespace dispatchtest {
namespace {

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
}  // namespace dispatchtest
