// hx5-demo: a whole plot session through the host library, the way a plotting host would run one. Two
// windows: curves in every dash style, a histogram and a filled region in the first; a colour-mapped raster
// image with its colour bar in the second; then a cursor step with a rubber band. Without a display it runs
// on a private Xvfb, gives the cursor step its pointer move and keys through XTEST, and writes a PNG of each
// window and a text of what it did.

#include <getopt.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "demo.h"
#include "hx5host.hpp"
#include "manual.h"
#include "snap.h"

namespace {

using hx5demo::check;
using hx5demo::demo;
using hx5demo::failure;
using hx5demo::journal;

// How long a cursor request waits for the user before the demo gives up.
constexpr int cursorlimitms = 60000;

// What the command line asks for.
struct arguments {
  bool headless = false;  // --headless
  std::string out;        // --out
};

// The long options' codes, past every character so that none has a short form but -h.
enum : int { oheadless = 256, oout };

constexpr ::option longopts[] = {
    {"headless", no_argument, nullptr, oheadless},
    {"out", required_argument, nullptr, oout},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, manual::oversion},
    {nullptr, 0, nullptr, 0},
};

// Reads the command line into a. The exit status when the program is to end here (0 after --help or
// --version, 2 after wrong usage, which is told on standard error with the usage), otherwise nothing.
std::optional<int> parseargs(int argc, char** argv, arguments& a) {
  const std::optional<int> ended =
      manual::options(argc, argv, longopts, "hx5-demo", manual::hx5demo,
                      [&a](int code, const char* value) -> std::optional<std::string> {
                        if (code == oheadless) a.headless = true;
                        if (code == oout) a.out = value;
                        return std::nullopt;
                      });
  if (ended) return ended;
  if (::optind < argc)
    return manual::wrong("hx5-demo", manual::hx5demo,
                         std::string("takes no arguments but options, not '") + argv[::optind] + "'");
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  arguments a;
  if (const std::optional<int> status = parseargs(argc, argv, a)) return *status;
  const char* display = std::getenv("DISPLAY");
  const bool headless = a.headless || display == nullptr || *display == '\0';

  std::string out = a.out;
  if (out.empty()) {
    char templ[] = "/tmp/hx5-demo-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      std::fprintf(stderr, "hx5-demo: cannot make a folder in /tmp: %s\n", std::strerror(errno));
      return 1;
    }
    out = templ;
  } else if (::mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "hx5-demo: cannot make %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }

  snap::xvfb x;
  if (headless) {
    std::string message;
    if (!x.start(message)) {
      std::fprintf(stderr, "hx5-demo: no display, and no private one: %s\n", message.c_str());
      return 1;
    }
  }
  if (!headless) {
    // A display that is set but cannot be reached is said plainly, before a server fails on it.
    std::string message;
    if (!snap::open(message)) {
      std::fprintf(stderr, "hx5-demo: %s; --headless runs on a private Xvfb instead\n", message.c_str());
      return 1;
    }
  }
  journal j;
  j.file.reset(std::fopen((out + "/session.txt").c_str(), "w"));
  if (!j.file) {
    std::fprintf(stderr, "hx5-demo: cannot write %s/session.txt: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  j.say(headless ? "hx5-demo: on a private Xvfb (" + x.name() + ")"
                 : std::string("hx5-demo: on display ") + display);

  hx5host::session s;
  hx5host::options o;
  o.stderrpath = out + "/server.log";
  o.cursortimeout = cursorlimitms;
  int status = 0;
  try {
    demo d(s, j, headless, out);
    std::string message;
    if (headless && !d.connect(message)) throw failure{message};
    check(s.start(o), "start");
    j.say("server " + std::to_string(s.pid()) + " ready under " + s.name());
    check(s.trace(out + "/trace.hx5"), "trace");
    d.run();
    s.trace("");
    check(s.stop(), "stop");
    j.say("session complete");
    for (const std::string& p : d.pngs()) j.say("wrote " + p);
    j.say("wrote " + out + "/session.txt");
    j.say("wrote " + out + "/trace.hx5 (hx5play plays the session again from it)");
  } catch (const failure& f) {
    s.stop();
    j.say("hx5-demo: " + f.message);
    j.say("hx5-demo: the session did not complete; the server's diagnostics are in " + out + "/server.log");
    status = 1;
  }
  return status;
}
