// Host to screen: how long hx5, gnuplot's x11 terminal and PLplot's xwin and xcairo drivers take to put the
// same big plots on one private X server, from the start of the program that draws to the last damage on the
// screen (runner.h says exactly how that is taken). The programs run in interleaved rounds, and the table
// gives the median of the rounds for each with hx5's time over each other's.
//
// Usage: plotbench [--rounds N] [--quiet SECONDS] [--limit SECONDS] [--points N,N...] [--peers LIST]
//                  [--snap FOLDER] [--before FOLDER]
//   --snap writes what each program showed in the last round to FOLDER as PPM files. --peers takes a comma
//   list of hx5, gnuplot, gnuplot-stdin, xwin and xcairo (all but gnuplot-stdin by default); run.sh beside
//   this file installs the peers where it may and passes those that are there. --before names the bin
//   folder of another build, whose hx5 then runs as one more program, "hx5 before", right after this one's,
//   so that a change is measured side by side with what it changes.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "plotdata.h"
#include "runner.h"
#include "xserver.h"

namespace {

// The plot window of every program, in pixels.
constexpr int windowwidth = 800;
constexpr int windowheight = 600;
// The largest step of the random walk, in pixels.
constexpr double walkstep = 2.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plotbench: %s\n", what.c_str());
  std::exit(1);
}

// What the command line asks for.
struct settings {
  int rounds = 3;                             // rounds of every program on every plot
  double quiet = 2.0;                         // seconds without damage that end a watch
  double limit = 600;                         // seconds a run may take before it fails
  std::vector<long> points{100000, 1000000};  // plot sizes
  std::vector<std::string> peers{"hx5", "gnuplot", "xwin", "xcairo"};  // programs to run, in this order
  std::string snaps;   // folder for the pictures of the last round, none when empty
  std::string before;  // bin folder of the build that "hx5 before" runs from, none when empty
};

std::vector<std::string> split(const std::string& s, char sep = ',') {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at <= s.size()) {
    const std::size_t end = std::min(s.find(sep, at), s.size());
    if (end > at) v.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return v;
}

settings parse(int argc, char** argv) {
  settings st;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("option " + a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--rounds")
      st.rounds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--quiet")
      st.quiet = std::atof(v.c_str());
    else if (a == "--limit")
      st.limit = std::atof(v.c_str());
    else if (a == "--points") {
      st.points.clear();
      for (const auto& p : split(v)) st.points.push_back(std::lround(std::atof(p.c_str())));
    } else if (a == "--peers")
      st.peers = split(v);
    else if (a == "--snap")
      st.snaps = v;
    else if (a == "--before")
      st.before = v;
    else
      die("unknown option " + a);
  }
  for (const long n : st.points)
    if (n < 2) die("a plot needs at least 2 points");
  for (const auto& p : st.peers)
    if (p != "hx5" && p != "gnuplot" && p != "gnuplot-stdin" && p != "xwin" && p != "xcairo")
      die("unknown program " + p);
  if (!st.before.empty()) {
    const auto at = std::find(st.peers.begin(), st.peers.end(), "hx5");
    st.peers.insert(at == st.peers.end() ? at : at + 1, "hx5-before");
  }
  return st;
}

// A small fixed-seed generator, so that every run draws the same points.
struct splitmix {
  std::uint64_t state;  // advanced by every draw
  double next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
  }
};

// One plot: its points, in plot units, as the hosts' file holds them.
struct plot {
  std::string label;       // for the table
  std::string stem;        // for file names: the kind and the number of points
  std::string path;        // the point file
  std::string script;      // gnuplot's commands with the points inline
  std::string scriptpath;  // the same in a file
};

// The points of a signal over x: a random walk of steps up to walkstep pixels, reflected at the edges, or
// uniform noise over the height, whose every segment crosses the window.
plot makeplot(const std::string& dir, bool walk, long n) {
  const double top = static_cast<double>(windowheight) / windowwidth, lo = 0.005, hi = top - 0.005;
  splitmix rng{walk ? 1u : 2u};
  std::vector<float> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
  double v = top / 2;
  for (long i = 0; i < n; ++i) {
    if (walk) {
      v += (2 * rng.next() - 1) * walkstep / windowwidth;
      if (v < lo) v = 2 * lo - v;
      if (v > hi) v = 2 * hi - v;
    } else {
      v = lo + rng.next() * (hi - lo);
    }
    x[static_cast<std::size_t>(i)] =
        static_cast<float>(0.01 + 0.98 * static_cast<double>(i) / static_cast<double>(n - 1));
    y[static_cast<std::size_t>(i)] = static_cast<float>(v);
  }
  char count[32];
  std::snprintf(count, sizeof count, "%.0e", static_cast<double>(n));
  const std::string stem = (walk ? "walk" : "noise") + std::to_string(n);
  plot p{std::string(walk ? "random walk" : "uniform noise") + ", " + count + " points", stem,
         dir + "/" + stem + ".points", "", ""};
  std::ofstream f(p.path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  f.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size() * sizeof(float)));
  if (!f) die("cannot write " + p.path);

  // gnuplot gets the same polylines as inline data, a blank line between two, and the plot's area is the
  // whole window with the same ranges as the plot units.
  p.script =
      "set terminal x11 size " + std::to_string(windowwidth) + "," + std::to_string(windowheight) +
      " noenhanced\nunset key\nunset border\nunset tics\n"
      "set lmargin at screen 0\nset rmargin at screen 1\nset bmargin at screen 0\nset tmargin at screen 1\n"
      "unset mouse\nset xrange [0:1]\nset yrange [0:" +
      std::to_string(top) +
      "]\nset print '-'\n"
      "plot '-' with lines lw 1 lc rgb 'black'\n";
  p.script.reserve(p.script.size() + static_cast<std::size_t>(n) * 24);
  char buf[64];
  for (long i = 0; i < n; ++i) {
    if (i > 0 && i % plotdata_linepoints == 0) p.script += '\n';
    char* at = std::to_chars(buf, buf + 30, x[static_cast<std::size_t>(i)]).ptr;
    *at++ = ' ';
    at = std::to_chars(at, buf + sizeof buf - 1, y[static_cast<std::size_t>(i)]).ptr;
    *at++ = '\n';
    p.script.append(buf, at);
  }
  p.script += "e\nprint 'done'\n";
  p.scriptpath = dir + "/" + stem + ".gp";
  std::ofstream g(p.scriptpath, std::ios::binary);
  g << p.script;
  if (!g) die("cannot write " + p.scriptpath);
  return p;
}

// The program that draws plot p for peer, given the folder of this benchmark's programs.
plots::program programfor(const std::string& peer, const plot& p, const std::string& bin,
                          const std::string& before) {
  const std::string w = std::to_string(windowwidth), h = std::to_string(windowheight);
  if (peer == "hx5") return {{bin + "/plots_hx5", p.path, w, h}, ""};
  // The host starts the server beside it, so the other build's host draws with that build's server.
  if (peer == "hx5-before") return {{before + "/plots_hx5", p.path, w, h}, ""};
  // gnuplot reads a script file in large blocks but its standard input a byte at a time, which for a plot of
  // 1e6 points costs it seconds; it gets its best, the file, and then its standard input ("-"), which keeps
  // it running until the run is over. gnuplot-stdin is the way a host that pipes to gnuplot pays.
  if (peer == "gnuplot") return {{"gnuplot", p.scriptpath, "-"}, ""};
  if (peer == "gnuplot-stdin") return {{"gnuplot"}, p.script};
  return {{bin + "/plots_plplot", peer, p.path, w, h}, ""};
}

std::string title(const std::string& peer) {
  if (peer == "gnuplot") return "gnuplot x11";
  if (peer == "gnuplot-stdin") return "gnuplot x11 stdin";
  if (peer == "xwin") return "PLplot xwin";
  if (peer == "xcairo") return "PLplot xcairo";
  if (peer == "hx5-before") return "hx5 before";
  return peer;
}

// The folder this program was started from, where the build puts the hosts too.
std::string bindir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) die("cannot find this program's folder");
  std::string s(buf, static_cast<std::size_t>(n));
  return s.substr(0, s.rfind('/'));
}

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

bool onpath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& d : split(path != nullptr ? path : "", ':'))
    if (executable(d + "/" + name)) return true;
  return false;
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char s[64];
  std::snprintf(s, sizeof s, "%.2f %.2f %.2f", a, b, c);
  return s;
}

// The number of drawing threads hx5 is given: HX5_THREADS when set, otherwise the CPUs it may use.
std::string threads() {
  if (const char* t = std::getenv("HX5_THREADS"); t != nullptr && *t != '\0')
    return std::string(t) + " (HX5_THREADS)";
  cpu_set_t set;
  CPU_ZERO(&set);
  const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::to_string(n) + " (the CPUs it may use; HX5_THREADS is not set)";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  settings st = parse(argc, argv);
  const std::string bin = bindir();
  std::vector<std::string> peers;
  for (const auto& p : st.peers) {
    if (p == "hx5" && !executable(bin + "/plots_hx5")) die("plots_hx5 is not beside this program");
    if (p == "hx5-before" && !executable(st.before + "/plots_hx5")) die("plots_hx5 is not in " + st.before);
    if (p.starts_with("gnuplot") && !onpath("gnuplot")) {
      std::printf("skipping %s: gnuplot is not installed (Debian package gnuplot-x11)\n", title(p).c_str());
      continue;
    }
    if ((p == "xwin" || p == "xcairo") && !executable(bin + "/plots_plplot")) {
      std::printf(
          "skipping %s: plots_plplot was not built (libplplot-dev was missing when the build was "
          "configured)\n",
          title(p).c_str());
      continue;
    }
    peers.push_back(p);
  }
  if (std::find(peers.begin(), peers.end(), "hx5") == peers.end()) die("hx5 must be among the programs");

  std::fflush(stdout);
  // A white root window, so that what is not white at the end is what the program drew.
  testsupport::startxserver(false, testsupport::defaultwidth, testsupport::defaultheight, {"-wr"});
  plots::screen screen = plots::openscreen();
  char dirtemplate[] = "/tmp/hx5-plots-XXXXXX";
  if (mkdtemp(dirtemplate) == nullptr) die("cannot make a folder for the points");
  const std::string dir = dirtemplate;

  std::printf(
      "hx5 host to screen: %d rounds, programs interleaved, the median of the rounds; a %dx%d window on\n"
      "a %dx%d Xvfb; time from the program's start to the last damage, then %.1f s quiet not counted\n",
      st.rounds, windowwidth, windowheight, screen.width, screen.height, st.quiet);
  std::printf("hx5 threads: %s\nload average at the start: %s\n", threads().c_str(), loadavg().c_str());
  std::fflush(stdout);

  struct row {
    std::string label;                       // the plot
    std::vector<std::vector<double>> times;  // per program, the seconds of its good rounds
  };
  std::vector<row> rows;
  bool failed = false;
  for (const bool walk : {true, false})
    for (const long n : st.points) {
      const plot p = makeplot(dir, walk, n);
      row r{p.label, std::vector<std::vector<double>>(peers.size())};
      for (int round = 0; round < st.rounds; ++round)
        for (std::size_t k = 0; k < peers.size(); ++k) {
          const std::string log = dir + "/" + peers[k] + ".log";
          const std::string snap = st.snaps.empty() || round + 1 < st.rounds
                                       ? ""
                                       : st.snaps + "/" + p.stem + "-" + peers[k] + ".ppm";
          const plots::outcome o =
              plots::run(screen, programfor(peers[k], p, bin, st.before), log, st.quiet, st.limit, snap);
          if (o.ok) {
            r.times[k].push_back(o.seconds);
            // A long pause in the damage after done means the quiet interval came near to cutting the
            // picture short, so it is shown.
            char pause[64] = "";
            if (o.quietgap > st.quiet / 2)
              std::snprintf(pause, sizeof pause, "  (a pause of %.2f s in its damage)", o.quietgap);
            std::printf("  %-28s round %d  %-17s %8.3f s  (done said at %.3f s)  %7ld pixels not white%s\n",
                        p.label.c_str(), round + 1, title(peers[k]).c_str(), o.seconds, o.said, o.nonwhite,
                        pause);
          } else {
            std::printf("  %-28s round %d  %-17s failed: %s\n", p.label.c_str(), round + 1,
                        title(peers[k]).c_str(), o.failure.c_str());
            failed = true;
          }
          std::fflush(stdout);
        }
      std::remove(p.path.c_str());
      std::remove(p.scriptpath.c_str());
      rows.push_back(r);
    }
  std::printf("load average at the end: %s\n\n", loadavg().c_str());

  // The table: the median seconds of every program, then hx5's median over each peer's.
  std::printf("| plot |");
  for (const auto& p : peers) std::printf(" %s |", title(p).c_str());
  for (std::size_t k = 1; k < peers.size(); ++k) std::printf(" hx5 / %s |", title(peers[k]).c_str());
  std::printf("\n|---|");
  for (std::size_t k = 1; k < 2 * peers.size(); ++k) std::printf("---|");
  std::printf("\n");
  for (const row& r : rows) {
    std::printf("| %s |", r.label.c_str());
    for (const auto& t : r.times) {
      if (t.empty())
        std::printf(" - |");
      else
        std::printf(" %.3f s |", median(t));
    }
    for (std::size_t k = 1; k < peers.size(); ++k) {
      if (r.times[0].empty() || r.times[k].empty())
        std::printf(" - |");
      else
        std::printf(" %.2f |", median(r.times[0]) / median(r.times[k]));
    }
    std::printf("\n");
  }
  // The programs' error output is kept when a run failed, to be read.
  if (failed) {
    std::printf("\nthe programs' error output is in %s\n", dir.c_str());
  } else {
    for (const auto& p : peers) std::remove((dir + "/" + p + ".log").c_str());
    rmdir(dir.c_str());
  }
  return 0;
}
