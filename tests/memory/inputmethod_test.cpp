// The input method under the smallest limit at which the server starts, and once the limit is lifted.

#include "fixture.h"

#include <sys/resource.h>

namespace memorytest {
namespace {

// The input method, through which a key gives characters beyond Latin-1, is opened at the first cursor
// operation into address space held for it since start-up. Under the smallest limit at which the server
// starts, none could be held: the operation takes a key as one without characters, says so once, and a
// later operation opens the method once the room is there. Without a limit the first operation has it.
TEST(InputMethod, IsOpenedByTheFirstCursorOperationThatFindsItsRoom) {
  if (testsupport::sanitized)
    GTEST_SKIP()
        << "the address sanitizer's shadow memory needs terabytes of address space, so no cap can be set";
  const char* const roomless = "no room to open the input method";
  // The euro sign, on a keycode that the keyboard leaves without symbols: beyond Latin-1, so that the first
  // byte of its UTF-8, 0xE2, comes only through the input method. Without the room for it a key gives no
  // characters, and cc answers 0.
  Display* d = testsupport::probe();
  int lo = 0;
  int hi = 0;
  XDisplayKeycodes(d, &lo, &hi);
  KeyCode euro = 0;
  for (int c = hi; c >= lo && euro == 0; --c) {
    int per = 0;
    KeySym* mapped = XGetKeyboardMapping(d, static_cast<KeyCode>(c), 1, &per);
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && mapped[i] == NoSymbol;
    XFree(mapped);
    if (empty) euro = static_cast<KeyCode>(c);
  }
  ASSERT_NE(euro, 0) << "no keycode is free for the euro sign";
  KeySym sym = XK_EuroSign;
  XChangeKeyboardMapping(d, euro, 1, &sym, 1);
  XSync(d, False);
  const auto cc = [&](step& t, const std::string& name) {
    unsigned char key = 99;
    t.keyed(name, euro, key);
    return key;
  };

  {
    SCOPED_TRACE("no limit");
    step t(highestlimit);
    ASSERT_TRUE(t.start()) << t.startup().message;
    t.request("cr", [&](std::int32_t& r) { return t.session().cr(0, {0.1f, 0.1f, 0.3f, 0.2f}, r); });
    EXPECT_EQ(cc(t, "cc"), 0xe2) << t.log();
    EXPECT_EQ(testsupport::occurrences(t.log(), roomless), 0u) << t.log();
    EXPECT_TRUE(t.stop()) << t.log();
  }

  unsigned long long limit = lowestlimit;
  while (limit <= highestlimit) {
    step t(limit);
    if (t.start()) break;
    limit += mib / 2;
  }
  SCOPED_TRACE("address space limited to " + mibs(limit) + ", the smallest under which the server starts");
  step t(limit);
  ASSERT_TRUE(t.start()) << t.startup().message;
  hx5host::session& s = t.session();
  t.request("cr", [&](std::int32_t& r) { return s.cr(0, {0.1f, 0.1f, 0.3f, 0.2f}, r); });
  EXPECT_EQ(cc(t, "cc without room"), 0) << t.log();
  EXPECT_EQ(cc(t, "cc again without room"), 0) << t.log();
  EXPECT_EQ(testsupport::occurrences(t.log(), roomless), 1u) << t.log();
  rlimit old{};
  EXPECT_EQ(prlimit(s.pid(), RLIMIT_AS, nullptr, &old), 0);
  const rlimit lifted{old.rlim_max, old.rlim_max};
  EXPECT_EQ(prlimit(s.pid(), RLIMIT_AS, &lifted, nullptr), 0);
  EXPECT_EQ(cc(t, "cc with room"), 0xe2) << t.log();
  EXPECT_EQ(testsupport::occurrences(t.log(), roomless), 1u) << t.log();
  for (const step::result& r : t.results()) EXPECT_EQ(r.what, outcome::done) << r.name << ": " << r.message;
  EXPECT_TRUE(t.stop()) << t.log();

  sym = NoSymbol;
  XChangeKeyboardMapping(d, euro, 1, &sym, 1);
  XSync(d, False);
}

}  // namespace
}  // namespace memorytest
