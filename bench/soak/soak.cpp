// Load and soak: a million mixed requests through the host library against the real server under a private
// X server, watching what the server holds.
//
// Phase 1, memory of five windows: a fresh server's resident memory before and after it opens five windows
// of 1280 by 768 pixels and draws in each, against a budget of the five bitmaps, their copies on the X
// server and 16 MB.
// Phase 2, soak: the requests of a plotting session in a fixed pseudo-random mix (windows opened and closed,
// pens, polylines, polygons, raster images, erases, flushes and queries). After a warm-up of a tenth of the
// requests, and again at the end, all five slots are open and the server's resident memory, its open
// descriptors and its X resources (through the X-Resource extension: windows, pixmaps, all resources and
// pixmap bytes) are read. Resident memory is also sampled along the way.
// The baseline, measured side by side: the rate of the bare ru request against the rate of the mix.
//
// Usage: hx5_soak [requests] [server]   (defaults: 1000000, the hx5 beside this program)
// Exit status 1 when a limit is broken: growth of 2 MB or more, a descriptor or X resource more at the end,
// five windows above their budget, or a request that fails.
//
// For a leak check, give as server a script that runs hx5 under valgrind, for instance
//   exec valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=3 /path/hx5 "$@"
// with a smaller request count; valgrind reports when the server ends on SIGTERM.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hx5host.hpp"
#include "xserver.h"

namespace {

constexpr int nslots = 5;

// The five-window budget's allowance beyond the bitmaps and their X copies.
constexpr double allowance = 16.0 * 1024 * 1024;
// The most the soak may grow resident memory after warm-up.
constexpr double growthlimit = 2.0 * 1024 * 1024;

double mb(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

// Resident memory of a process in bytes, from /proc; 0 when it cannot be read.
double rss(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  return 0;
}

int descriptors(pid_t p) {
  const std::string dir = "/proc/" + std::to_string(p) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// What the X server holds for one client.
struct xheld {
  long windows = 0;
  long pixmaps = 0;
  long all = 0;
  double pixmapbytes = 0;
};

// The X resources of the client whose process is p, through the X-Resource extension.
xheld xresources(Display* d, pid_t p) {
  xheld out;
  XResClientIdSpec spec{None, XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(d, 1, &spec, &n, &ids) != Success) return out;
  XID base = 0;
  for (long i = 0; i < n && base == 0; ++i)
    if (XResGetClientPid(&ids[i]) == p) base = ids[i].spec.client;
  XResClientIdsDestroy(n, ids);
  if (base == 0) return out;
  int types = 0;
  XResType* counts = nullptr;
  // Unlike the client-id query, this one answers non-zero for success.
  if (XResQueryClientResources(d, base, &types, &counts) != 0) {
    const Atom window = XInternAtom(d, "WINDOW", False);
    const Atom pixmap = XInternAtom(d, "PIXMAP", False);
    for (int i = 0; i < types; ++i) {
      out.all += counts[i].count;
      if (counts[i].resource_type == window) out.windows = counts[i].count;
      if (counts[i].resource_type == pixmap) out.pixmaps = counts[i].count;
    }
    XFree(counts);
  }
  unsigned long bytes = 0;
  if (XResQueryClientPixmapBytes(d, base, &bytes) != 0) out.pixmapbytes = static_cast<double>(bytes);
  return out;
}

bool failed = false;

void check(const hx5host::status& st, const char* what) {
  if (st) return;
  std::fprintf(stderr, "hx5_soak: %s failed: %s\n", what, st.message.c_str());
  std::exit(1);
}

void limit(bool ok, const char* what) {
  std::printf("  %-60s %s\n", what, ok ? "ok" : "BROKEN");
  if (!ok) failed = true;
}

// A window of w by h pixels at the given pixel origin, in display-width units.
hx5host::rect pixels(float display, float x, float y, float w, float h) {
  return {x / display, y / display, (x + w) / display, (y + h) / display};
}

hx5host::options serveroptions(const std::string& server) {
  hx5host::options o;
  o.server = server;
  o.size = 1 << 20;
  o.stderrpath = "/dev/null";
  o.startuptimeout = 120000;
  o.requesttimeout = 120000;
  o.stoptimeout = 120000;
  return o;
}

// The session's requests, counted.
class driver {
 public:
  driver(hx5host::session& s, float display) : s_(s), display_(display) {}
  long count() const { return count_; }

  void open(int slot, hx5host::rect r) {
    std::int32_t res = 0;
    check(s_.cr(slot, r, res), "cr");
    ++count_;
  }
  void openall() {
    for (int slot = 0; slot < nslots; ++slot) open(slot, place(slot));
  }
  void close(int slot) {
    std::int32_t res = 0;
    check(s_.de(slot, res), "de");
    ++count_;
  }
  void pen(std::mt19937& rng) {
    const float red[] = {0, 1, 0, 0, 0.5f, 1, 0.2f, 0.9f};
    const float green[] = {0, 0, 1, 0, 0.5f, 1, 0.7f, 0.1f};
    const float blue[] = {0, 0, 0, 1, 0.5f, 0, 0.3f, 0.5f};
    std::int32_t res = 0;
    check(s_.st(static_cast<int>(rng() % 6) + 1, static_cast<int>(rng() % 4), static_cast<int>(rng() % 8),
                red, green, blue, res),
          "st");
    ++count_;
  }
  void lines(std::mt19937& rng) {
    const int n = static_cast<int>(rng() % 4) + 1;
    std::vector<std::vector<float>> xs(static_cast<std::size_t>(n));
    std::vector<std::vector<float>> ys(static_cast<std::size_t>(n));
    std::vector<hx5host::polyline> l(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < l.size(); ++k) {
      const std::size_t pts = rng() % 48 + 2;
      for (std::size_t i = 0; i < pts; ++i) {
        xs[k].push_back(unit(rng));
        ys[k].push_back(0.5f * unit(rng));
      }
      l[k] = {static_cast<std::int16_t>(rng() % 3 + 1), static_cast<std::int16_t>(rng() % 6 + 1),
              static_cast<std::int16_t>(rng() % 8), xs[k], ys[k]};
    }
    std::int32_t res = 0;
    check(s_.dr(l, res), "dr");
    ++count_;
  }
  void polygons(std::mt19937& rng) {
    const int n = static_cast<int>(rng() % 3) + 1;
    std::vector<std::vector<float>> xs(static_cast<std::size_t>(n));
    std::vector<std::vector<float>> ys(static_cast<std::size_t>(n));
    std::vector<hx5host::polygon> p(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < p.size(); ++k) {
      const float cx = unit(rng);
      const float cy = 0.5f * unit(rng);
      const std::size_t corners = rng() % 8 + 3;
      for (std::size_t i = 0; i < corners; ++i) {
        const double a = 6.2832 * static_cast<double>(i) / static_cast<double>(corners);
        xs[k].push_back(cx + 0.05f * static_cast<float>(std::cos(a)));
        ys[k].push_back(cy + 0.05f * static_cast<float>(std::sin(a)));
      }
      p[k] = {static_cast<std::int16_t>(rng() % 8), xs[k], ys[k]};
    }
    std::int32_t res = 0;
    check(s_.fi(p, res), "fi");
    ++count_;
  }
  void image(std::mt19937& rng, int slot) {
    const hx5host::rampentry ramp[] = {{0, 0, 0, 1}, {0.5f, 0, 1, 0}, {1, 1, 0, 0}};
    hx5host::rasterheader h;
    h.iw = static_cast<std::int32_t>(rng() % 30 + 2);
    h.ih = static_cast<std::int32_t>(rng() % 30 + 2);
    const float x = 0.8f * unit(rng);
    const float y = 0.3f * unit(rng);
    h.plot = {x, y, x + 0.15f, y + 0.1f};
    h.data = {0, 0, 1, 1};
    h.ramp = ramp;
    std::vector<float> v(static_cast<std::size_t>(h.iw * h.ih));
    for (float& f : v) f = unit(rng);
    std::int32_t res = 0;
    check(s_.raster(slot, h, v, res), "raster");
    count_ += 2;
  }
  void erase(int slot) {
    std::int32_t res = 0;
    check(s_.er(slot, res), "er");
    ++count_;
  }
  void flush() {
    std::int32_t res = 0;
    check(s_.fl(res), "fl");
    ++count_;
  }
  void query(std::mt19937& rng) {
    switch (rng() % 3) {
      case 0: {
        hx5host::displaymetrics m;
        check(s_.gd(m), "gd");
        break;
      }
      case 1: {
        hx5host::windowaspect a;
        check(s_.gr(static_cast<int>(rng() % nslots), a), "gr");
        break;
      }
      default: {
        hx5host::usage u;
        check(s_.ru(u), "ru");
        break;
      }
    }
    ++count_;
  }

  // One step of the mix.
  void step(std::mt19937& rng) {
    const auto pick = rng() % 1000;
    if (pick < 2) {
      const int slot = static_cast<int>(rng() % nslots);
      close(slot);
      open(slot, place(slot));
    } else if (pick < 50) {
      pen(rng);
    } else if (pick < 400) {
      lines(rng);
    } else if (pick < 600) {
      polygons(rng);
    } else if (pick < 630) {
      image(rng, static_cast<int>(rng() % nslots));
    } else if (pick < 650) {
      erase(static_cast<int>(rng() % nslots));
    } else if (pick < 750) {
      flush();
    } else {
      query(rng);
    }
  }

  // Each slot's own place on the display, small enough that the soak is about requests, not pixels.
  hx5host::rect place(int slot) const {
    return pixels(display_, 40.0f + 300.0f * static_cast<float>(slot), 40.0f, 280.0f, 200.0f);
  }

 private:
  static float unit(std::mt19937& rng) { return static_cast<float>(rng() % 10000) / 10000.0f; }
  hx5host::session& s_;
  float display_;
  long count_ = 0;
};

float displaywidth(hx5host::session& s) {
  hx5host::displaymetrics m;
  check(s.gd(m), "gd");
  return m.width;
}

// Phase 1.
void fivewindows(const std::string& server, Display* d) {
  hx5host::session s;
  check(s.start(serveroptions(server)), "start");
  const float display = displaywidth(s);
  const double before = rss(s.pid());
  driver run(s, display);
  std::mt19937 rng(7);
  constexpr float w = 1280;
  constexpr float h = 768;
  for (int slot = 0; slot < nslots; ++slot) {
    run.open(slot, pixels(display, 20.0f * static_cast<float>(slot), 20.0f * static_cast<float>(slot), w, h));
    for (int i = 0; i < 20; ++i) run.lines(rng);
    run.image(rng, slot);
    run.flush();
  }
  // Let every window show once, so that the X copies exist.
  hx5host::usage u;
  check(s.ru(u), "ru");
  usleep(500000);
  check(s.ru(u), "ru");
  const double after = rss(s.pid());
  const xheld x = xresources(d, s.pid());
  const double bitmaps = nslots * w * h * 4.0;
  const double budget = bitmaps + x.pixmapbytes + allowance;
  std::printf("five windows of 1280x768:\n");
  std::printf("  resident before %.1f MB, after %.1f MB (growth %.1f MB)\n", mb(before), mb(after),
              mb(after - before));
  std::printf("  bitmaps %.1f MB, X copies %.1f MB in %ld pixmaps, budget %.1f MB\n", mb(bitmaps),
              mb(x.pixmapbytes), x.pixmaps, mb(budget));
  std::printf("  resident / budget %.3f; resident / (bitmaps + 16 MB) %.3f\n", after / budget,
              after / (bitmaps + allowance));
  limit(after <= budget, "resident memory within bitmaps + X copies + 16 MB");
  check(s.stop(), "stop");
}

// Phase 2.
void soak(const std::string& server, Display* d, long requests) {
  hx5host::session s;
  check(s.start(serveroptions(server)), "start");
  const float display = displaywidth(s);
  driver run(s, display);

  // Baseline: the bare round trip.
  const long pings = std::max(1000L, requests / 50);
  const auto p0 = std::chrono::steady_clock::now();
  for (long i = 0; i < pings; ++i) {
    hx5host::usage u;
    check(s.ru(u), "ru");
  }
  const double pingrate = static_cast<double>(pings) /
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();

  std::mt19937 rng(1);
  run.openall();
  const long warmup = requests / 10;
  const auto t0 = std::chrono::steady_clock::now();
  while (run.count() < warmup) run.step(rng);
  run.openall();
  const double rsswarm = rss(s.pid());
  const int fdwarm = descriptors(s.pid());
  const xheld xwarm = xresources(d, s.pid());
  double rssmax = rsswarm;
  std::vector<double> samples;
  const long every = std::max(1L, (requests - warmup) / 10);
  long next = run.count() + every;
  while (run.count() < requests) {
    run.step(rng);
    if (run.count() >= next) {
      next += every;
      samples.push_back(rss(s.pid()));
      rssmax = std::max(rssmax, samples.back());
    }
  }
  run.openall();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double rssend = rss(s.pid());
  rssmax = std::max(rssmax, rssend);
  const int fdend = descriptors(s.pid());
  const xheld xend = xresources(d, s.pid());

  std::printf("soak of %ld mixed requests in %.1f s:\n", run.count(), seconds);
  const double rate = static_cast<double>(run.count()) / seconds;
  std::printf("  rate %.0f requests/s; bare ru %.0f requests/s; mix / ru %.3f\n", rate, pingrate,
              rate / pingrate);
  std::printf("  resident after warm-up %.2f MB, at the end %.2f MB, highest %.2f MB; samples:", mb(rsswarm),
              mb(rssend), mb(rssmax));
  for (double v : samples) std::printf(" %.2f", mb(v));
  std::printf("\n  growth / limit %.3f\n", (rssmax - rsswarm) / growthlimit);
  std::printf("  descriptors %d -> %d\n", fdwarm, fdend);
  std::printf(
      "  X resources %ld -> %ld (windows %ld -> %ld, pixmaps %ld -> %ld, pixmap bytes %.1f -> %.1f MB)\n",
      xwarm.all, xend.all, xwarm.windows, xend.windows, xwarm.pixmaps, xend.pixmaps, mb(xwarm.pixmapbytes),
      mb(xend.pixmapbytes));
  limit(rssmax - rsswarm < growthlimit, "resident memory grows less than 2 MB after warm-up");
  limit(fdend <= fdwarm, "no descriptor more at the end");
  limit(xwarm.all > 0 && xend.all <= xwarm.all && xend.pixmaps <= xwarm.pixmaps &&
            xend.windows <= xwarm.windows,
        "no X resource more at the end");
  check(s.stop(), "stop");
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string server = argc > 2 ? argv[2] : hx5host::defaultserver();
  testsupport::startxserver(false);
  Display* d = XOpenDisplay(nullptr);
  int event = 0;
  int error = 0;
  if (d == nullptr || !XResQueryExtension(d, &event, &error)) {
    std::fprintf(stderr, "hx5_soak: no X display with the X-Resource extension\n");
    return 1;
  }
  fivewindows(server, d);
  soak(server, d, requests);
  XCloseDisplay(d);
  return failed ? 1 : 0;
}
