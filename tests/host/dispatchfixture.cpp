// The dispatcher's tests run in one process with the dispatcher: the replacements of operator new that let
// an allocation fail on demand, and the environment that sets up the transmit buffer once.

#include "dispatchfixture.h"

// The replacements, so that every allocation through operator new fails while failing is set.
void* operator new(std::size_t n) {
  if (dispatchtest::failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// The non-throwing form fails the same way and takes its storage from the same place, so that every release
// below frees what the replacements gave.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (dispatchtest::failing.load(std::memory_order_relaxed)) return nullptr;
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

namespace dispatchtest {
namespace {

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

}  // namespace
}  // namespace dispatchtest
