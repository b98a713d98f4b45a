// The keys and texts that end the operation and what the reply area holds afterwards: Return and Escape,
// modifiers, characters beyond ASCII, texts longer than their area, and the closing line's bounds.

#include "fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace cursortest {
namespace {

TEST_F(CursorOperation, ReturnAndEscapeInBothModes) {
  struct {
    bool text;
    std::vector<KeySym> keys;
    std::vector<unsigned char> stored;
    const char* shown;  // between the quotes of the closing line
  } const cases[] = {
      {false, {XK_Return}, {13}, "\r"},
      {false, {XK_Escape}, {27}, "\x1b"},
      {true, {XK_Return}, {0}, " "},
      {true, {XK_Escape}, {0}, " "},
      {true, {XK_x, XK_Escape}, {'x', 0}, " x"},
      {true, {XK_BackSpace, XK_Delete, XK_Return}, {8, 127, 0}, " \b\x7f"},
  };
  pointat(300, 200);
  for (const auto& c : cases) {
    for (KeySym k : c.keys) type(probe, k);
    const reply r = run(c.text, 0, 0, 0);
    const std::string what = std::string(c.text ? "text " : "key ") + XKeysymToString(c.keys.front());
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      EXPECT_EQ(r.bytes[i], c.stored[i]) << what << " byte " << i;
    EXPECT_EQ(r.bytes[c.stored.size()], untouched) << what;
    EXPECT_EQ(closingline(r.log), std::string("hx5:...cursor op ended 0.500 0.333 '") + c.shown + "'\n")
        << what;
    EXPECT_FLOAT_EQ(r.xpos, 0.5f) << what;
  }
}

TEST_F(CursorOperation, ModifierKeysOnTheirOwnDoNotEndTheText) {
  pointat(300, 200);
  // Shift for a capital, Control and Alt pressed and let go, Caps Lock twice: only the letters and Return
  // count.
  type(probe, XK_h, true);
  type(probe, XK_Control_L);
  type(probe, XK_Alt_L);
  type(probe, XK_Caps_Lock);
  type(probe, XK_Caps_Lock);
  type(probe, XK_i);
  type(probe, XK_Return);
  const reply r = run(true, 0, 0, 0);
  EXPECT_EQ(r.bytes[0], 'H');
  EXPECT_EQ(r.bytes[1], 'i');
  EXPECT_EQ(r.bytes[2], 0);
  EXPECT_EQ(closingline(r.log), "hx5:...cursor op ended 0.500 0.333 ' Hi'\n");

  // In single-key mode Shift is no key either: the capital is the key.
  type(probe, XK_q, true);
  const reply k = run(false, 0, 0, 0);
  EXPECT_EQ(k.bytes[0], 'Q');
}

// Keycodes that the keyboard leaves without symbols, given one each for a test, all at once before any is
// pressed, and emptied again after it.
struct sparekeys {
  std::vector<int> codes;
  explicit sparekeys(std::vector<KeySym> syms) {
    int lo = 0;
    int hi = 0;
    XDisplayKeycodes(probe, &lo, &hi);
    for (int c = hi; c >= lo && codes.size() < syms.size(); --c) {
      int per = 0;
      KeySym* mapped = XGetKeyboardMapping(probe, static_cast<KeyCode>(c), 1, &per);
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && mapped[i] == NoSymbol;
      XFree(mapped);
      if (empty) codes.push_back(c);
    }
    if (codes.size() < syms.size()) return;
    for (std::size_t i = 0; i < syms.size(); ++i) XChangeKeyboardMapping(probe, codes[i], 1, &syms[i], 1);
    XSync(probe, False);
    settle(200);  // the mapping change reaches the server's connection
  }
  ~sparekeys() {
    KeySym none = NoSymbol;
    for (int c : codes) XChangeKeyboardMapping(probe, c, 1, &none, 1);
    XSync(probe, False);
  }
  sparekeys(const sparekeys&) = delete;
  sparekeys& operator=(const sparekeys&) = delete;
  void press(std::size_t i) const {
    XTestFakeKeyEvent(probe, static_cast<unsigned>(codes[i]), True, CurrentTime);
    XTestFakeKeyEvent(probe, static_cast<unsigned>(codes[i]), False, CurrentTime);
    XSync(probe, False);
  }
};

TEST_F(CursorOperation, KeysBeyondAsciiGiveTheirFirstByteAndADeadKeyZero) {
  struct {
    KeySym sym;
    unsigned char key;
  } const cases[] = {
      // First: a character beyond Latin-1 comes only through the input method, which the process opens when
      // its first cursor operation starts; this first key must already get it.
      {XK_EuroSign, 0xe2},  // U+20AC, E2 82 AC
      {XK_eacute, 0xc3},    // U+00E9, C3 A9 in UTF-8
      {XK_dead_acute, 0},   // no characters; last, since the input method may join it to the next key
  };
  std::vector<KeySym> syms;
  for (const auto& c : cases) syms.push_back(c.sym);
  const sparekeys spare(syms);
  ASSERT_EQ(spare.codes.size(), syms.size());
  pointat(300, 200);
  for (std::size_t i = 0; i < syms.size(); ++i) {
    spare.press(i);
    const reply k = run(false, 0, 0, 0);
    EXPECT_EQ(k.bytes[0], cases[i].key) << XKeysymToString(cases[i].sym);
    EXPECT_EQ(k.bytes[1], untouched) << XKeysymToString(cases[i].sym);
  }

  // In a text the dead key ends the line.
  type(probe, XK_a);
  spare.press(2);
  type(probe, XK_b);  // after the line has ended: queued for the application, not part of the text
  const reply t = run(true, 0, 0, 0);
  EXPECT_EQ(t.bytes[0], 'a');
  EXPECT_EQ(t.bytes[1], 0);
  EXPECT_EQ(t.bytes[2], untouched);
}

TEST_F(CursorOperation, ATextLongerThanItsAreaEndsInsideIt) {
  struct {
    std::size_t capacity;
    std::vector<unsigned char> stored;
  } const cases[] = {
      {4, {'a', 'b', 'c', 0}},  // the fourth key ends the line
      {2, {'a', 0}},
      {1, {0}},
      {0, {}},
  };
  for (const auto& c : cases) {
    pointat(300, 200);
    for (KeySym k : {XK_a, XK_b, XK_c, XK_d, XK_e, XK_Return}) type(probe, k);
    const reply r = run(true, 0, 0, 0, c.capacity);
    for (std::size_t i = 0; i < c.stored.size(); ++i)
      EXPECT_EQ(r.bytes[i], c.stored[i]) << c.capacity << ":" << i;
    settle(100);  // the keys after the end of the line go to the application
  }
}

// An area that ends where readable memory ends: a read or write past it faults.
struct fencedarea {
  long page = sysconf(_SC_PAGESIZE);
  unsigned char* base = nullptr;
  fencedarea() {
    void* p = mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<unsigned char*>(p);
    mprotect(base + page, static_cast<std::size_t>(page), PROT_NONE);
    std::memset(base, 'x', static_cast<std::size_t>(page));
  }
  ~fencedarea() {
    if (base != nullptr) munmap(base, static_cast<std::size_t>(2 * page));
  }
  fencedarea(const fencedarea&) = delete;
  fencedarea& operator=(const fencedarea&) = delete;
  unsigned char* last(std::size_t n) const { return base + page - static_cast<long>(n); }
};

TEST_F(CursorOperation, TheClosingLineNeverReadsPastTheEnd) {
  const fencedarea fence;
  ASSERT_NE(fence.base, nullptr);
  pointat(300, 200);
  float x = 0;
  float y = 0;
  // A single key in the last byte: no terminator follows, and the line shows the key alone.
  type(probe, XK_w);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cursor(false, 0, 0, 0, &x, &y, fence.last(1), 1), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(*fence.last(1), 'w');
  EXPECT_EQ(closingline(log), "hx5:...cursor op ended 0.500 0.333 'w'\n");
  // The text's last three bytes: two letters and the zero byte end there.
  for (KeySym k : {XK_u, XK_v, XK_w, XK_Return}) type(probe, k);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cursor(true, 0, 0, 0, &x, &y, fence.last(3), 3), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fence.last(3))), "uv");
  EXPECT_EQ(closingline(log), "hx5:...cursor op ended 0.500 0.333 ' uv'\n");
  settle(100);
}

}  // namespace
}  // namespace cursortest
