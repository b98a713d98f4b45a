// A redraw that finds no memory, and the same redraw once memory is there again.

#include "fixture.h"

#include <sys/resource.h>

namespace memorytest {
namespace {

// A redraw that cannot get its memory is skipped with one line however many passes retry it, and once memory
// is there again the next pass draws it: nothing in the window system's or the drawing library's objects
// stays broken. A redraw needs little memory, and only the first time a window is shown, so the case, where
// the layout of memory gives it at all, is found among the limits: the first under which the huge window's
// bitmap is made and drawn into but showing it finds no memory.
TEST(RedrawWithoutMemory, IsSkippedWithOneLineAndDoneOnceMemoryIsThere) {
  if (testsupport::sanitized)
    GTEST_SKIP()
        << "the address sanitizer's shadow memory needs terabytes of address space, so no cap can be set";
  const char* const failed = "could not be redrawn";
  const float x[] = {0.15f, 0.22f};
  const float y[] = {100.0f / 5120, 100.0f / 5120};
  const hx5host::polyline mark[] = {{9, 1, 1, x, y}};
  // One try under limit: whether the redraw failed there (and then everything else is checked), and through
  // shown whether the mark showed at once, which it also does under every higher limit.
  const auto attempt = [&](unsigned long long limit, bool& shown) {
    SCOPED_TRACE("address space limited to " + mibs(limit));
    shown = false;
    step t(limit);
    if (!t.start()) {
      ADD_FAILURE() << t.startup().message;
      return false;
    }
    hx5host::session& s = t.session();
    std::int32_t r = 99;
    hx5host::displaymetrics m;
    EXPECT_TRUE(s.cr(0, {0.0f, 0.0f, 4.0f, 3.0f}, r));
    EXPECT_TRUE(s.dr(mark, r));
    // A redraw needs next to no memory of its own, so where it fails, the drawing after it may have failed
    // too; such a limit is not the case sought.
    const bool drawn = r == 0;
    EXPECT_TRUE(s.fl(r));
    // Every request is a turn of the loop, and every turn's display pass tries the redraw again.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.gd(m));
    if (testsupport::occurrences(t.log(), failed) == 0 || !drawn) {
      t.shows("uncapped", 0, 1000, 100, 1000, 300);
      shown = t.results().back().what == outcome::done;
      EXPECT_TRUE(t.stop()) << t.log();
      return false;
    }
    EXPECT_EQ(testsupport::occurrences(t.log(), failed), 1u) << t.log();
    t.shows("capped", 0, 1000, 100, 1000, 300);

    rlimit old{};
    EXPECT_EQ(prlimit(s.pid(), RLIMIT_AS, nullptr, &old), 0);
    const rlimit lifted{old.rlim_max, old.rlim_max};
    EXPECT_EQ(prlimit(s.pid(), RLIMIT_AS, &lifted, nullptr), 0);
    EXPECT_TRUE(s.gd(m));
    t.shows("memory back", 0, 1000, 100, 1000, 300);
    const std::size_t n = t.results().size();
    EXPECT_GE(n, 2u);
    if (n >= 2) {
      EXPECT_EQ(t.results()[n - 2].what, outcome::refused) << "the failed redraw showed the mark";
      EXPECT_EQ(t.results()[n - 1].what, outcome::done) << "the redraw was not done once memory was there\n"
                                                        << t.log();
    }
    EXPECT_EQ(testsupport::occurrences(t.log(), failed), 1u) << t.log();
    EXPECT_TRUE(t.stop()) << t.log();
    for (const std::string& line : t.foreignlines())
      ADD_FAILURE() << "not a diagnostic of the server: " << line;
    return true;
  };
  // The limits under which the bitmap fits but showing it does not lie just below the first limit under
  // which the mark shows; where layout differences make that stretch narrower than the coarse step, it is
  // searched again in finer steps.
  bool found = false;
  bool shown = false;
  unsigned long long limit = 64 * mib;
  for (; limit <= 192 * mib && !found && !shown && !HasFatalFailure(); limit += mib)
    found = attempt(limit, shown);
  if (!found && shown) {
    const unsigned long long first = limit - mib;
    for (unsigned long long fine = first - mib; fine < first && !found; fine += mib / 16)
      found = attempt(fine, shown);
  }
  // The upload of a bitmap allocates nothing, so a limit under which the drawing succeeds and only the redraw
  // fails may not exist; the mark must show under some limit all the same.
  EXPECT_TRUE(found || shown) << "the huge window showed its mark under no limit up to 192 MiB";
}

}  // namespace
}  // namespace memorytest
