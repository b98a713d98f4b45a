// The private X server that every test shares, started once for the whole program, and a step's work.

#include "fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace memorytest {
namespace {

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
// The initializer is what matters: it registers the environment before main runs, and googletest
// owns and deletes the object, so nothing here may free it.
[[maybe_unused]] testing::Environment* const env = testing::AddGlobalTestEnvironment(new environment);

// Whether c is a digit of a hexadecimal number as the server prints one.
bool hexdigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The line with each hexadecimal number (an X id or an address, which differ from run to run) as "0x...".
std::string withoutids(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    // A digit must follow the prefix, so a bare "0x" is copied as it stands. For example "window
    // 0x1a00003: failed" becomes "window 0x...: failed".
    if (line.compare(i, 2, "0x") == 0 && i + 2 < line.size() && hexdigit(line[i + 2])) {
      out += "0x...";
      for (i += 2; i < line.size() && hexdigit(line[i]);) ++i;
    } else {
      out += line[i++];
    }
  }
  return out;
}

}  // namespace

std::string besideself(const char* name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminating null, so the path is built from n. When the link cannot be read,
  // the bare name is returned.
  if (n <= 0) return name;
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

void type(KeySym sym) {
  Display* d = testsupport::probe();
  const KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  // Waits until the X server has processed both events, so the key is down and up again before the
  // caller goes on.
  XSync(d, False);
}

step::step(unsigned long long limit) : limit_(limit) {
  // Process id and limit together keep the logs of parallel runs and of steps under different
  // limits apart. The destructor removes the file.
  log_ = testing::TempDir() + "hx5-sweep-" + std::to_string(getpid()) + "-" + std::to_string(limit) + ".log";
}

bool step::start() {
  // Must come before the start: aslimit reads the limit from the environment it inherits.
  setenv("HX5_TEST_ASLIMIT", std::to_string(limit_).c_str(), 1);
  hx5host::options o;
  o.server = besideself("aslimit");
  o.stderrpath = log_;
  o.requesttimeout = 20000;
  startup_ = s_.start(o);
  return static_cast<bool>(startup_);
}

void step::request(const std::string& name, const std::function<hx5host::status(std::int32_t&)>& call) {
  if (!alive()) {
    results_.push_back({name, outcome::lost, 0, "not sent: the server had ended"});
    return;
  }
  // A value other than 0, so that a call which leaves the result unwritten is not recorded as
  // done.
  std::int32_t r = 99;
  const hx5host::status st = call(r);
  if (!st) {
    results_.push_back({name, outcome::lost, r, st.message});
    return;
  }
  results_.push_back({name, r == 0 ? outcome::done : outcome::refused, r, ""});
}

void step::cursor(const std::string& name, std::uint32_t code, KeySym key) {
  request(name, [&](std::int32_t& r) {
    unsigned char* b = s_.buffer();
    // The operation's two bytes are the top two of code, the highest first; keyed writes the same
    // two as letters.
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
      // Only a timeout leads to another key press. A reply or any other error ends the loop, and
      // if all 100 waits time out, the last status makes the request lost.
      if (st || st.code != hx5host::errc::timeout) break;
    }
    r = wire::load<std::int32_t>(b, wire::hdr::result);
    return st;
  });
}

// Takes a keycode, where type would look one up from a symbol. The key argument keeps its old
// value when the server has ended or the send fails.
void step::keyed(const std::string& name, KeyCode code, unsigned char& key) {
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

void step::shows(const std::string& name, int slot, int x, int y, int offx, int offy) {
  const Window w = slotwindow(slot);
  const bool drawn =
      w != 0 && testsupport::waitfor(
                    [&] {
                      const unsigned long p = testsupport::shownpixel(w, x, y);
                      const unsigned long off = testsupport::shownpixel(w, offx, offy);
                      // Dark means that the two low colour bytes are both below 0x80. The third is
                      // not tested, so a strong red such as 0xcc1a1a counts too, while white does
                      // not.
                      return p != 0xDEAD && (p & 0xff) < 0x80 && ((p >> 8) & 0xff) < 0x80 && off == 0xffffff;
                    },
                    500);
  // Never recorded as lost, and the value is 0 either way, so callers must look at the outcome.
  results_.push_back({name, drawn ? outcome::done : outcome::refused, 0, ""});
}

bool step::stop() {
  const hx5host::status st = s_.stop();
  status_ = s_.waitstatus();
  // A wait status of -1, no end seen yet, does not pass WIFEXITED and so gives false.
  return static_cast<bool>(st) && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

Window step::slotwindow(int slot) const {
  Display* d = testsupport::probe();
  // Titles count from 1, so slot 0 looks for "KET 1 - ". The separator keeps that from matching
  // "KET 10 - ".
  const std::string title = "KET " + std::to_string(slot + 1) + " - ";
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    const std::vector<unsigned long> pid = testsupport::cardinals(children[i], "_NET_WM_PID", XA_CARDINAL);
    // The process id rules out windows of another server with the same title.
    if (pid.size() == 1 && static_cast<pid_t>(pid[0]) == s_.pid() &&
        testsupport::netwmname(children[i]).rfind(title, 0) == 0)
      found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::string step::log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> step::failurelines() const {
  std::vector<std::string> out;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    if (line.find("memory") == std::string::npos && line.find("could not") == std::string::npos &&
        line.find("failed") == std::string::npos)
      continue;
    // Ids go before the comparison, so lines that differ only in an id count as one.
    line = withoutids(line);
    if (std::find(out.begin(), out.end(), line) == out.end()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> step::foreignlines() const {
  std::vector<std::string> out;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("hx5:", 0) != 0) out.push_back(line);
  return out;
}

std::string mibs(unsigned long long bytes) {
  char text[32];
  // %g drops trailing zeros: 8912896 bytes give "8.5 MiB".
  std::snprintf(text, sizeof text, "%g MiB", static_cast<double>(bytes) / mib);
  return text;
}

}  // namespace memorytest
