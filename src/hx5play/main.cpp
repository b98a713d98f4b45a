// hx5play: starts a server, plays a request script on it line by line and prints every reply decoded.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "manual.h"
#include "snap.h"

namespace {

// The server's window slots, 0 to 4.
constexpr int slots = 5;

// The largest transmit buffer and cursor time-out that the command line takes.
constexpr long long maxsize = 1ll << 30;
constexpr long long maxtimeoutms = 86400000;

// How often --hold asks the server which slots are open while nothing happens on the display.
constexpr int holdpollms = 500;

// What the command line asks for.
struct arguments {
  std::string server;        // --server
  std::size_t size = 65536;  // --size
  std::string trace;         // --trace
  std::string snapdir;       // --snap
  int cursortimeout = 0;     // --timeout, milliseconds; 0 waits for the user
  bool hold = false;         // --hold
  bool headless = false;     // --headless
  bool check = false;        // --check
  std::string script;        // the script's path, - for standard input
};

// The long options' codes, past every character so that none has a short form but -h.
enum : int { oserver = 256, osize, otrace, osnap, otimeout, ohold, oheadless, ocheck };

constexpr ::option longopts[] = {
    {"server", required_argument, nullptr, oserver},
    {"size", required_argument, nullptr, osize},
    {"trace", required_argument, nullptr, otrace},
    {"snap", required_argument, nullptr, osnap},
    {"timeout", required_argument, nullptr, otimeout},
    {"hold", no_argument, nullptr, ohold},
    {"headless", no_argument, nullptr, oheadless},
    {"check", no_argument, nullptr, ocheck},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, manual::oversion},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number from lo to hi, or nothing.
std::optional<long long> number(const char* text, long long lo, long long hi) {
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < lo || n > hi) return std::nullopt;
  return n;
}

// Reads the command line into a. The exit status when the program is to end here (0 after --help or
// --version, 2 after wrong usage, which is told on standard error with the usage), otherwise nothing.
std::optional<int> parseargs(int argc, char** argv, arguments& a) {
  const auto take = [&a](int code, const char* value) -> std::optional<std::string> {
    switch (code) {
      case oserver:
        a.server = value;
        break;
      case osize:
        if (const auto n = number(value, static_cast<long long>(hx5::wire::hdr::size), maxsize))
          a.size = static_cast<std::size_t>(*n);
        else
          return "--size needs a number of bytes from " + std::to_string(hx5::wire::hdr::size) + " to " +
                 std::to_string(maxsize) + ", not '" + value + "'";
        break;
      case otimeout:
        if (const auto n = number(value, 0, maxtimeoutms))
          a.cursortimeout = static_cast<int>(*n);
        else
          return "--timeout needs milliseconds from 0 to " + std::to_string(maxtimeoutms) + ", not '" +
                 value + "'";
        break;
      case otrace:
        a.trace = value;
        break;
      case osnap:
        a.snapdir = value;
        break;
      case ohold:
        a.hold = true;
        break;
      case oheadless:
        a.headless = true;
        break;
      case ocheck:
        a.check = true;
        break;
    }
    return std::nullopt;
  };
  if (const std::optional<int> ended =
          manual::options(argc, argv, longopts, "hx5play", manual::hx5play, take))
    return ended;
  const auto wrong = [](const std::string& what) { return manual::wrong("hx5play", manual::hx5play, what); };
  if (::optind >= argc) return wrong("no SCRIPT given");
  if (::optind + 1 < argc)
    return wrong(std::string("one SCRIPT only, not also '") + argv[::optind + 1] + "'");
  a.script = argv[::optind];
  return std::nullopt;
}

// Writes a PNG of every window the server shows, each read from the window's own picture. A round trip
// first, so that the last fl has been displayed; two after each window's repaint has been asked for, so
// that the server has carried it out (an Expose is handled at one turn of its loop and drawn at the next).
bool snapshot(hx5host::session& s, const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  if (!snap::roundtrip(s)) {
    std::fprintf(stderr, "hx5play: --snap: the server did not answer\n");
    return false;
  }
  std::string message;
  snap::display d = snap::open(message);
  if (!d) {
    std::fprintf(stderr, "hx5play: --snap: %s\n", message.c_str());
    return false;
  }
  bool ok = true;
  const auto settle = [&s] {
    if (snap::roundtrip(s)) snap::roundtrip(s);
  };
  for (const snap::window& w : snap::windowsof(d.get(), s.pid())) {
    const std::string path = dir + "/window" + std::to_string(w.slot + 1) + ".png";
    if (const std::string e = snap::writepng(d.get(), w.xid, path, settle); !e.empty()) {
      std::fprintf(stderr, "hx5play: --snap: %s: %s\n", path.c_str(), e.c_str());
      ok = false;
    } else {
      std::printf("snap %s\n", path.c_str());
    }
  }
  return ok;
}

// How many slots the server has open: gr answers a NaN aspect for a closed one.
hx5host::status openslots(hx5host::session& s, int& n) {
  n = 0;
  for (int slot = 0; slot < slots; ++slot) {
    hx5host::windowaspect a;
    if (hx5host::status st = s.gr(slot, a); !st) return st;
    if (a.result == 0 && !std::isnan(a.aspect)) ++n;
  }
  return {};
}

// Keeps the windows on the display until the user has closed them all or pressed q in one. Which slots are
// open the server says; the keys are seen by listening on the windows beside the server, which goes on
// serving them (a close through the window manager among them) while it waits for the next request.
bool hold(hx5host::session& s) {
  std::string message;
  snap::display d = snap::open(message);
  if (!d) {
    std::fprintf(stderr, "hx5play: --hold: %s\n", message.c_str());
    return false;
  }
  int n = 0;
  for (bool told = false;; told = true) {
    // The windows are looked for at every turn, mapped or not, since a window manager may map the last ones
    // only after the script has ended.
    snap::listen(d.get(), snap::windowsof(d.get(), s.pid(), true));
    if (hx5host::status st = openslots(s, n); !st) {
      std::fprintf(stderr, "hx5play: --hold: %s\n", st.message.c_str());
      return false;
    }
    if (n == 0) return true;
    if (!told) {
      std::printf("hold: %d window%s open; close them, or press q in one\n", n, n == 1 ? "" : "s");
      std::fflush(stdout);
    }
    // A closed window, a key or half a second: then the slots are asked again, which also notices a server
    // that has ended.
    if (snap::nextevent(d.get(), holdpollms) == 'q') return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  arguments a;
  if (const std::optional<int> status = parseargs(argc, argv, a)) return *status;
  std::ifstream file;
  std::istream* in = &std::cin;
  std::string basedir;
  if (a.script != "-") {
    file.open(a.script);
    if (!file) {
      std::fprintf(stderr, "hx5play: cannot read %s: %s\n", a.script.c_str(), std::strerror(errno));
      return 1;
    }
    in = &file;
    const std::size_t slash = a.script.rfind('/');
    if (slash != std::string::npos) basedir = a.script.substr(0, slash == 0 ? 1 : slash);
  }

  snap::xvfb x;
  hx5host::session s;
  if (!a.check) {
    if (a.headless || std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
      // No one sees a private display, so no one could close what --hold keeps there.
      if (a.hold) {
        std::fputs(
            "hx5play: --hold needs a display that someone sees; set DISPLAY and leave out --headless\n",
            stderr);
        return 2;
      }
      std::string message;
      if (!x.start(message)) {
        std::fprintf(stderr, "hx5play: no display: %s\n", message.c_str());
        return 1;
      }
    }
    hx5host::options o;
    o.server = a.server;
    o.size = a.size;
    o.cursortimeout = a.cursortimeout;
    // A server left inside a cursor request serves SIGTERM only after it; that wait is cut short.
    o.stoptimeout = 2000;
    if (hx5host::status st = s.start(o); !st) {
      std::fprintf(stderr, "hx5play: %s\n", st.message.c_str());
      return 1;
    }
    if (!a.trace.empty())
      if (hx5host::status st = s.trace(a.trace); !st) {
        std::fprintf(stderr, "hx5play: %s\n", st.message.c_str());
        return 1;
      }
  }

  const std::string shown = a.script == "-" ? "<stdin>" : a.script;
  hx5host::scriptreader reader(basedir);
  bool ok = true;
  bool usable = true;
  std::string line;
  for (int n = 1; std::getline(*in, line); ++n) {
    hx5host::request q;
    bool blank = false;
    if (hx5host::status st = reader.parse(line, q, blank); !st) {
      std::fprintf(stderr, "hx5play: %s:%d: %s\n", shown.c_str(), n, st.message.c_str());
      ok = false;
      continue;
    }
    if (blank || a.check) continue;
    hx5host::reply r;
    const hx5host::status st = hx5host::perform(s, q, r);
    const std::string op = hx5host::formatrequest(q).substr(0, 2);
    if (!st) {
      std::fprintf(stderr, "hx5play: %s:%d: %s\n", shown.c_str(), n, st.message.c_str());
      ok = false;
      // Only a wrong request leaves the session usable; after any other failure nothing more can be sent.
      if (st.code != hx5host::errc::argument) {
        usable = false;
        break;
      }
      continue;
    }
    std::printf("%d %s: %s\n", n, op.c_str(), hx5host::formatreply(q.code, r).c_str());
    std::fflush(stdout);
  }
  if (a.check) return ok ? 0 : 1;
  if (usable && !a.snapdir.empty() && !snapshot(s, a.snapdir)) ok = false;
  s.trace("");
  if (usable && a.hold && !hold(s)) ok = false;
  if (hx5host::status st = s.stop(); !st) {
    std::fprintf(stderr, "hx5play: %s\n", st.message.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
