// The server under a sweep of address-space limits, from the smallest under which it starts to one under
// which every request succeeds: at every limit each kind of request is made, and whatever storage cannot be
// had, the server answers every request, never aborts or dies by a signal, writes only its own diagnostic
// lines, and ends with status 0 on SIGTERM. The limit is set in the server's own process before it runs, by
// the aslimit program beside it, so that start-up and every allocation after it live under the limit.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "sanitized.h"
#include "xprobe.h"
#include "xserver.h"

namespace {

namespace wire = hx5::wire;
using namespace std::chrono_literals;

// A display 1280 pixels wide, on which a window of 4 by 3 display widths is 5120 by 3840 pixels: its bitmap
// (79 MB) fits the bitmap limit but not every address space.
constexpr int screenwidth = 1280;
constexpr int screenheight = 1024;

struct environment : testing::Environment {
  void SetUp() override {
    testsupport::startxserver(false, screenwidth, screenheight);
    ASSERT_NE(testsupport::probe(), nullptr);
  }
};
[[maybe_unused]] testing::Environment* const env = testing::AddGlobalTestEnvironment(new environment);

constexpr unsigned long long mib = 1ull << 20;

// Limits below this cannot even load the server's libraries.
constexpr unsigned long long lowestlimit = 8 * mib;

// A limit that every request fits.
constexpr unsigned long long highestlimit = 1024 * mib;

// The path of a program built beside this test.
std::string besideself(const char* name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// Types one key through XTEST; it reaches the window that has the keyboard focus.
void type(KeySym sym) {
  Display* d = testsupport::probe();
  const KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

// What one request did under one limit.
enum class outcome {
  done,     // answered 0
  refused,  // answered, with another result
  lost,     // not answered: the server ended or the wait timed out
};

// One step of the sweep: a session whose server runs under the limit, and what its requests got.
class step {
 public:
  explicit step(unsigned long long limit) : limit_(limit) {
    log_ =
        testing::TempDir() + "hx5-sweep-" + std::to_string(getpid()) + "-" + std::to_string(limit) + ".log";
  }
  ~step() { std::remove(log_.c_str()); }
  step(const step&) = delete;
  step& operator=(const step&) = delete;

  // Starts the server; false when it could not start under the limit.
  bool start() {
    setenv("HX5_TEST_ASLIMIT", std::to_string(limit_).c_str(), 1);
    hx5host::options o;
    o.server = besideself("aslimit");
    o.stderrpath = log_;
    o.requesttimeout = 20000;
    startup_ = s_.start(o);
    return static_cast<bool>(startup_);
  }
  const hx5host::status& startup() const { return startup_; }

  // Makes one request through call and records its outcome under name.
  void request(const std::string& name, const std::function<hx5host::status(std::int32_t&)>& call) {
    if (!alive()) {
      results_.push_back({name, outcome::lost, 0, "not sent: the server had ended"});
      return;
    }
    std::int32_t r = 99;
    const hx5host::status st = call(r);
    if (!st) {
      results_.push_back({name, outcome::lost, r, st.message});
      return;
    }
    results_.push_back({name, r == 0 ? outcome::done : outcome::refused, r, ""});
  }

  // A cursor request (cc or ct) answered through XTEST by key, typed until the reply comes.
  void cursor(const std::string& name, std::uint32_t code, KeySym key) {
    request(name, [&](std::int32_t& r) {
      unsigned char* b = s_.buffer();
      b[wire::hdr::op] = static_cast<unsigned char>(code >> 24);
      b[wire::hdr::op + 1] = static_cast<unsigned char>((code >> 16) & 0xff);
      wire::store<std::int32_t>(b, wire::cur::opts, wire::curopt::rubberband);
      wire::store<float>(b, wire::cur::ax, 0.2f);
      wire::store<float>(b, wire::cur::ay, 0.1f);
      hx5host::status st = s_.send();
      if (!st) return st;
      for (int i = 0; i < 100; ++i) {
        type(key);
        st = s_.awaitpost(100);
        if (st || st.code != hx5host::errc::timeout) break;
      }
      r = wire::load<std::int32_t>(b, wire::hdr::result);
      return st;
    });
  }

  // A cc answered by presses of keycode code, made until the reply comes; the reply's key byte is left in
  // key.
  void keyed(const std::string& name, KeyCode code, unsigned char& key) {
    request(name, [&](std::int32_t& r) {
      unsigned char* b = s_.buffer();
      b[wire::hdr::op] = 'c';
      b[wire::hdr::op + 1] = 'c';
      wire::store<std::int32_t>(b, wire::cur::opts, 0);
      wire::store<float>(b, wire::cur::ax, 0.0f);
      wire::store<float>(b, wire::cur::ay, 0.0f);
      hx5host::status st = s_.send();
      if (!st) return st;
      for (int i = 0; i < 100; ++i) {
        Display* d = testsupport::probe();
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        st = s_.awaitpost(100);
        if (st || st.code != hx5host::errc::timeout) break;
      }
      r = wire::load<std::int32_t>(b, wire::hdr::result);
      key = b[wire::cur::key];
      return st;
    });
  }

  // Whether the window of slot shows its mark within half a second, recorded under name: a dark pixel at
  // (x, y) of its content (y up) and white at (offx, offy), where nothing is drawn. A window whose bitmap
  // could not be had shows white at both, and one never drawn shows what lay under it.
  void shows(const std::string& name, int slot, int x, int y, int offx, int offy) {
    const Window w = slotwindow(slot);
    const bool drawn = w != 0 && testsupport::waitfor(
                                     [&] {
                                       const unsigned long p = testsupport::shownpixel(w, x, y);
                                       const unsigned long off = testsupport::shownpixel(w, offx, offy);
                                       return p != 0xDEAD && (p & 0xff) < 0x80 && ((p >> 8) & 0xff) < 0x80 &&
                                              off == 0xffffff;
                                     },
                                     500);
    results_.push_back({name, drawn ? outcome::done : outcome::refused, 0, ""});
  }

  // Ends the server with SIGTERM; true when it ended with status 0.
  bool stop() {
    const hx5host::status st = s_.stop();
    status_ = s_.waitstatus();
    return static_cast<bool>(st) && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

  bool alive() const { return kill(s_.pid(), 0) == 0 && s_.waitstatus() == -1; }
  hx5host::session& session() { return s_; }

  struct result {
    std::string name;
    outcome what;
    std::int32_t value;   // the result word
    std::string message;  // the library's message when the request was lost
  };
  const std::vector<result>& results() const { return results_; }
  int waitstatus() const { return status_; }

  // The top-level window of the server titled for slot, or 0.
  Window slotwindow(int slot) const {
    Display* d = testsupport::probe();
    const std::string title = "KET " + std::to_string(slot + 1) + " - ";
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return 0;
    for (unsigned i = 0; i < n && found == 0; ++i) {
      const std::vector<unsigned long> pid = testsupport::cardinals(children[i], "_NET_WM_PID", XA_CARDINAL);
      if (pid.size() == 1 && static_cast<pid_t>(pid[0]) == s_.pid() &&
          testsupport::netwmname(children[i]).rfind(title, 0) == 0)
        found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The server's lines about what it could not do, each once, window ids left out.
  std::vector<std::string> failurelines() const {
    static const std::regex id("0x[0-9a-f]+");
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("memory") == std::string::npos && line.find("could not") == std::string::npos &&
          line.find("failed") == std::string::npos)
        continue;
      line = std::regex_replace(line, id, "0x...");
      if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
    }
    return out;
  }

  // The lines of the server's standard error that are not its own diagnostics.
  std::vector<std::string> foreignlines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("hx5:", 0) != 0) out.push_back(line);
    return out;
  }

 private:
  unsigned long long limit_;
  std::string log_;
  hx5host::session s_;
  hx5host::status startup_;
  std::vector<result> results_;
  int status_ = -1;
};

// Every kind of request, in an order that gives each something to work on: a huge window and a normal one,
// drawing into both, a raster image, the cursor operation with its rubber band, the queries and the closes.
void playall(step& t) {
  hx5host::session& s = t.session();
  const float red[] = {1.0f, 0.0f, 0.8f};
  const float green[] = {1.0f, 0.0f, 0.1f};
  const float blue[] = {1.0f, 0.0f, 0.1f};
  const float lx[] = {0.05f, 0.3f, 0.5f, 0.95f};
  const float ly[] = {0.05f, 0.5f, 0.1f, 0.55f};
  const hx5host::polyline lines[] = {{3, 2, 2, lx, ly}, {1, 1, 1, lx, ly}, {40, 4, 2, lx, ly}};
  const float px[] = {0.1f, 0.4f, 0.25f};
  const float py[] = {0.1f, 0.1f, 0.4f};
  const hx5host::polygon shapes[] = {{2, px, py}, {1, lx, ly}};
  hx5host::rasterheader header;
  header.iw = 60;
  header.ih = 40;
  header.plot = {0.1f, 0.1f, 0.7f, 0.5f};
  header.data = {0.1f, 0.1f, 0.7f, 0.5f};
  const hx5host::rampentry ramp[] = {{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 0.0f, 0.0f}};
  header.ramp = ramp;
  std::vector<float> values(static_cast<std::size_t>(header.iw * header.ih));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97) / 96.0f;

  // Thick marks where each window shows on the screen, clear of the other window: the huge one's along its
  // bottom edge, 5120 pixels to a plot unit; the normal one's near its bottom, 640 pixels to a unit.
  const float hugex[] = {0.15f, 0.22f};
  const float hugey[] = {100.0f / 5120, 100.0f / 5120};
  const hx5host::polyline hugemark[] = {{9, 1, 1, hugex, hugey}};
  const float markx[] = {0.1f, 0.5f};
  const float marky[] = {0.05f, 0.05f};
  const hx5host::polyline mark[] = {{9, 1, 1, markx, marky}};

  t.request("cr huge", [&](std::int32_t& r) { return s.cr(0, {0.0f, 0.0f, 4.0f, 3.0f}, r); });
  t.request("fl huge", [&](std::int32_t& r) { return s.fl(r); });
  t.request("dr huge", [&](std::int32_t& r) { return s.dr(lines, r); });
  t.request("dr huge", [&](std::int32_t& r) { return s.dr(hugemark, r); });
  t.request("fl huge", [&](std::int32_t& r) { return s.fl(r); });
  t.request("cr", [&](std::int32_t& r) { return s.cr(1, {0.1f, 0.1f, 0.6f, 0.4f}, r); });
  t.request("st", [&](std::int32_t& r) { return s.st(1, 2, 2, red, green, blue, r); });
  t.request("er", [&](std::int32_t& r) { return s.er(1, r); });
  t.request("dr", [&](std::int32_t& r) { return s.dr(lines, r); });
  t.request("fi", [&](std::int32_t& r) { return s.fi(shapes, r); });
  t.request("rh+rd", [&](std::int32_t& r) { return s.raster(1, header, values, r); });
  t.request("dr", [&](std::int32_t& r) { return s.dr(mark, r); });
  t.request("fl", [&](std::int32_t& r) { return s.fl(r); });
  t.request("gd", [&](std::int32_t& r) {
    hx5host::displaymetrics m;
    const hx5host::status st = s.gd(m);
    r = m.result;
    return st;
  });
  t.request("gr", [&](std::int32_t& r) {
    hx5host::windowaspect a;
    const hx5host::status st = s.gr(1, a);
    r = a.result;
    return st;
  });
  t.request("ru", [&](std::int32_t& r) {
    hx5host::usage u;
    const hx5host::status st = s.ru(u);
    r = u.result;
    return st;
  });
  t.shows("huge window shown", 0, 1000, 100, 1000, 300);
  t.shows("window shown", 1, 200, 32, 600, 32);
  t.cursor("cc", wire::op::cc, XK_a);
  t.cursor("ct", wire::op::ct, XK_Return);
  // Back to the huge window: drawing and a raster image into it, shown, then both windows closed.
  t.request("cr huge again", [&](std::int32_t& r) { return s.cr(0, {0.0f, 0.0f, 4.0f, 3.0f}, r); });
  t.request("er huge", [&](std::int32_t& r) { return s.er(0, r); });
  t.request("fi huge", [&](std::int32_t& r) { return s.fi(shapes, r); });
  t.request("rh+rd huge", [&](std::int32_t& r) { return s.raster(0, header, values, r); });
  t.request("fl huge", [&](std::int32_t& r) { return s.fl(r); });
  t.cursor("cc huge", wire::op::cc, XK_a);
  t.request("de huge", [&](std::int32_t& r) { return s.de(0, r); });
  t.request("de", [&](std::int32_t& r) { return s.de(1, r); });
  t.request("ru", [&](std::int32_t& r) {
    hx5host::usage u;
    const hx5host::status st = s.ru(u);
    r = u.result;
    return st;
  });
}

std::string mibs(unsigned long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%g MiB", static_cast<double>(bytes) / mib);
  return text;
}

TEST(AddressSpaceSweep, EveryRequestIsAnsweredAndTheServerEndsCleanlyUnderEveryLimit) {
  if (testsupport::sanitized)
    GTEST_SKIP()
        << "the address sanitizer's shadow memory needs terabytes of address space, so no limit that "
           "the sweep sets can hold it";
  // Limits below this cannot even load the server's libraries; the sweep climbs from there to the first limit
  // under which every request succeeds.
  const unsigned long long lowest = lowestlimit;
  const unsigned long long highest = highestlimit;
  unsigned long long first = 0;                        // the smallest limit under which the server started
  unsigned long long fit = 0;                          // the first limit under which every request answered 0
  std::map<std::string, unsigned long long> smallest;  // per kind, the smallest limit where it answered 0
  std::vector<std::string> order;                      // the kinds in the order they were first made
  std::map<std::string, std::pair<unsigned long long, unsigned long long>>
      lines;  // failure lines, limits seen
  // Steps of a megabyte up to the start-up's need, a quarter for two megabytes above it, where the smallest
  // allocations begin to fail, then two megabytes, and sixteen once every window's storage is far exceeded.
  const auto next = [&](unsigned long long limit) {
    if (first == 0) return limit + mib;
    if (limit < first + 2 * mib) return limit + mib / 4;
    return limit + (limit < 160 * mib ? 2 * mib : 16 * mib);
  };
  for (unsigned long long limit = lowest; limit <= highest && fit == 0; limit = next(limit)) {
    SCOPED_TRACE("address space limited to " + mibs(limit));
    step t(limit);
    if (!t.start()) {
      // Below the start-up's own needs the server cannot be had, but it must still fail in a defined way.
      EXPECT_EQ(first, 0u) << "the server started under a smaller limit but not under this one: "
                           << t.startup().message;
      EXPECT_TRUE(t.session().waitstatus() == -1 || WIFEXITED(t.session().waitstatus()))
          << t.startup().message << "\n"
          << t.log();
      continue;
    }
    if (first == 0) first = limit;
    playall(t);
    for (const std::string& line : t.failurelines()) {
      auto [at, made] = lines.try_emplace(line, limit, limit);
      if (!made) at->second.second = limit;
    }
    bool all = true;
    std::string lost;
    for (const step::result& r : t.results()) {
      if (r.what == outcome::lost) lost += "  " + r.name + ": " + r.message + "\n";
      if (r.what != outcome::done) all = false;
      if (std::find(order.begin(), order.end(), r.name) == order.end()) order.push_back(r.name);
      // The limits climb, so the first success of a kind is its smallest.
      if (r.what == outcome::done) smallest.try_emplace(r.name, limit);
    }
    EXPECT_TRUE(lost.empty()) << "requests not answered:\n" << lost << "the server wrote:\n" << t.log();
    EXPECT_TRUE(t.alive()) << t.log();
    EXPECT_TRUE(t.stop()) << "wait status " << t.waitstatus() << "\n" << t.log();
    for (const std::string& line : t.foreignlines())
      ADD_FAILURE() << "not a diagnostic of the server: " << line;
    if (all) fit = limit;
    if (testing::Test::HasFailure()) break;
  }
  ASSERT_NE(first, 0u) << "the server never started";
  EXPECT_NE(fit, 0u) << "no limit up to " << mibs(highest) << " let every request succeed";

  std::string table =
      "smallest limit at which each request kind succeeded (start-up from " + mibs(first) + "):\n";
  for (const std::string& name : order)
    table += "  " + name + ": " + (smallest.contains(name) ? mibs(smallest.at(name)) : std::string("never")) +
             "\n";
  table += "every request succeeded from " + mibs(fit) + "\n";
  table += "lines of failure written, and the limits under which they were seen:\n";
  for (const auto& [line, seen] : lines)
    table += "  " + mibs(seen.first) + " to " + mibs(seen.second) + ": " + line + "\n";
  std::printf("%s", table.c_str());
  RecordProperty("smallest", table);
}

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
