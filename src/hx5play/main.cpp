// hx5play: starts a server, plays a request script on it line by line and prints every reply decoded.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "hx5/wire.h"
#include "hx5host.hpp"
#include "snap.h"

namespace {

constexpr const char* usage =
    "usage: hx5play [--server PATH] [--size BYTES] [--trace FILE] [--snap DIR] [--headless] [--check] "
    "SCRIPT\n";

constexpr const char* help =
    "NAME\n"
    "    hx5play - play a request script on an hx5 display server\n"
    "\n"
    "SYNOPSIS\n"
    "    hx5play [--server PATH] [--size BYTES] [--trace FILE] [--snap DIR] [--timeout MS] [--headless]\n"
    "            [--check] SCRIPT\n"
    "\n"
    "DESCRIPTION\n"
    "    Starts the server, sends the requests of SCRIPT (- for standard input) one by one, prints each "
    "reply\n"
    "    decoded as \"LINE OP: result R ...\", and stops the server at the end. A line that is wrong gets a\n"
    "    message with its line number and what was expected there; nothing is sent for it and the rest of "
    "the\n"
    "    script is played. The host library's trace (hx5host::session::trace) writes the same format, so a\n"
    "    recorded session plays back as it was.\n"
    "\n"
    "SCRIPT FORMAT\n"
    "    One request a line; # begins a comment. Fields in order, any scalar one also as name=value:\n"
    "      cr window x0 y0 x1 y1            open or re-activate a window (display-width units)\n"
    "      de window                        close a window\n"
    "      st lstyle lwidth lcolor r,g,b ... pen and colour table, one red,green,blue per colour\n"
    "      er window                        make a window current and erase it\n"
    "      fl                               show the current window\n"
    "      dr lwidth lstyle lcolor x,y ... [| lwidth lstyle lcolor x,y ...]   polylines, plot units\n"
    "      fi lcolor x,y ... [| lcolor x,y ...]                             filled polygons\n"
    "      rh window iw ih xpmn ypmn xpmx ypmx xdmn ydmn xdmx ydmx value,r,g,b ...  raster header\n"
    "      rd window v v ...  or  rd window @FILE first count   raster values, inline or from a file\n"
    "      cc opts ax ay                    cursor, answered by one key\n"
    "      ct opts ax ay                    cursor, answered by a line of text\n"
    "      gd                               display metrics\n"
    "      gr window                        window aspect\n"
    "      ru                               the server's CPU usage\n"
    "    A values FILE holds numbers apart by white space; it is found relative to the script's folder.\n"
    "    Integers may be written 0x... in hexadecimal (handy for opts: 0x02 draws the rubber band).\n"
    "\n"
    "OPTIONS\n"
    "    --server PATH   the server program (default: hx5 beside hx5play)\n"
    "    --size BYTES    transmit buffer size (default 65536)\n"
    "    --trace FILE    record the session to FILE (and FILE.values) as it is played\n"
    "    --snap DIR      at the end, write DIR/window<N>.png of every window the server shows\n"
    "    --timeout MS    give up a cursor request (cc, ct) after MS milliseconds (default: wait for the "
    "user)\n"
    "    --headless      run on a private Xvfb even where DISPLAY is set (the default where it is not)\n"
    "    --check         only read the script and report its wrong lines; start no server\n"
    "    --help          this text\n"
    "\n"
    "EXIT STATUS\n"
    "    0 every line was read and answered; 1 a line was wrong or a request failed; 2 wrong usage.\n"
    "\n"
    "EXAMPLE\n"
    "    cr 0 0.1 0.1 0.6 0.4\n"
    "    st 1 2 1 1,1,1 0.8,0.1,0.1\n"
    "    dr 2 1 1 0.1,0.1 0.9,0.5\n"
    "    fl\n";

// What the command line asks for.
struct arguments {
  std::string server;        // --server
  std::size_t size = 65536;  // --size
  std::string trace;         // --trace
  std::string snapdir;       // --snap
  int cursortimeout = 0;     // --timeout, milliseconds; 0 waits for the user
  bool headless = false;     // --headless
  bool check = false;        // --check
  std::string script;        // the script's path, - for standard input
};

std::optional<arguments> parseargs(int argc, char** argv) {
  arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string o = argv[i];
    auto value = [&](std::string& to) {
      if (i + 1 >= argc) return false;
      to = argv[++i];
      return true;
    };
    std::string v;
    if (o == "--help" || o == "-h") {
      std::fputs(help, stdout);
      std::exit(0);
    } else if (o == "--server") {
      if (!value(a.server)) return std::nullopt;
    } else if (o == "--size") {
      if (!value(v)) return std::nullopt;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < hx5::wire::hdr::size || n > (1ull << 30))
        return std::nullopt;
      a.size = static_cast<std::size_t>(n);
    } else if (o == "--timeout") {
      if (!value(v)) return std::nullopt;
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || ms < 0 || ms > 86400000) return std::nullopt;
      a.cursortimeout = static_cast<int>(ms);
    } else if (o == "--trace") {
      if (!value(a.trace)) return std::nullopt;
    } else if (o == "--snap") {
      if (!value(a.snapdir)) return std::nullopt;
    } else if (o == "--headless") {
      a.headless = true;
    } else if (o == "--check") {
      a.check = true;
    } else if (a.script.empty() && (o == "-" || !o.starts_with("-"))) {
      a.script = o;
    } else {
      return std::nullopt;
    }
  }
  if (a.script.empty()) return std::nullopt;
  return a;
}

// Writes a PNG of every window the server shows, after one more round trip so that the last fl has been
// displayed. The round trip goes through the raw buffer and so stays out of a trace.
bool snapshot(hx5host::session& s, const std::string& dir) {
  ::mkdir(dir.c_str(), 0755);
  unsigned char* b = s.buffer();
  std::memset(b, 0, hx5::wire::hdr::size);
  b[0] = 'g';
  b[1] = 'd';
  if (hx5host::status st = s.exchange(); !st) {
    std::fprintf(stderr, "hx5play: --snap: %s\n", st.message.c_str());
    return false;
  }
  std::string message;
  snap::display d = snap::open(message);
  if (!d) {
    std::fprintf(stderr, "hx5play: --snap: %s\n", message.c_str());
    return false;
  }
  bool ok = true;
  for (const snap::window& w : snap::windowsof(d.get(), s.pid())) {
    const std::string path = dir + "/window" + std::to_string(w.slot + 1) + ".png";
    if (const std::string e = snap::writepng(d.get(), w.xid, path); !e.empty()) {
      std::fprintf(stderr, "hx5play: --snap: %s: %s\n", path.c_str(), e.c_str());
      ok = false;
    } else {
      std::printf("snap %s\n", path.c_str());
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<arguments> args = parseargs(argc, argv);
  if (!args) {
    std::fputs(usage, stderr);
    return 2;
  }
  const arguments& a = *args;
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
      if (st.code != hx5host::errc::argument) break;
      continue;
    }
    std::printf("%d %s: %s\n", n, op.c_str(), hx5host::formatreply(q.code, r).c_str());
    std::fflush(stdout);
  }
  if (a.check) return ok ? 0 : 1;
  if (!a.snapdir.empty() && !snapshot(s, a.snapdir)) ok = false;
  s.trace("");
  if (hx5host::status st = s.stop(); !st) {
    std::fprintf(stderr, "hx5play: %s\n", st.message.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
