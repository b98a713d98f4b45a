// hx5-demo: a whole plot session through the host library, the way a plotting host would run one. Two
// windows: curves in every dash style, a histogram and a filled region in the first; a colour-mapped raster
// image with its colour bar in the second; then a cursor step with a rubber band. Without a display it runs
// on a private Xvfb, gives the cursor step its pointer move and keys through XTEST, and writes a PNG of each
// window and a text of what it did.

#include <X11/keysym.h>
#include <getopt.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hx5host.hpp"
#include "manual.h"
#include "snap.h"

namespace {

// How long a cursor request waits for the user before the demo gives up.
constexpr int cursorlimitms = 60000;
// The grid of the raster image.
constexpr int gridw = 300;
constexpr int gridh = 240;
// Steps of the colour bar, and the colour index of its first step in the pen table.
constexpr int barsteps = 32;
constexpr int barbase = 16;

// The pen colour table: fixed colours first, then the colour bar's steps from barbase.
enum colour : std::int16_t {
  white = 0,
  black = 1,
  red = 2,
  green = 3,
  blue = 4,
  orange = 5,
  purple = 6,
  grey = 7,
  lightblue = 8,
  lightorange = 9,
  teal = 10,
};
constexpr float fixedcolours[][3] = {{1, 1, 1},           {0, 0, 0},           {0.85f, 0.1f, 0.1f},
                                     {0.1f, 0.6f, 0.2f},  {0.1f, 0.25f, 0.8f}, {0.95f, 0.55f, 0.05f},
                                     {0.55f, 0.2f, 0.7f}, {0.5f, 0.5f, 0.5f},  {0.6f, 0.75f, 0.95f},
                                     {1.0f, 0.8f, 0.55f}, {0.0f, 0.55f, 0.55f}};

// The colour ramp of the raster, from low to high values (a dark-blue to yellow scale).
constexpr float rampcolours[][3] = {{0.15f, 0.0f, 0.35f}, {0.2f, 0.25f, 0.6f}, {0.1f, 0.5f, 0.6f},
                                    {0.2f, 0.7f, 0.45f},  {0.6f, 0.85f, 0.2f}, {0.99f, 0.9f, 0.15f}};

// What the command line asks for.
struct arguments {
  bool headless = false;  // --headless
  std::string out;        // --out
};

// The record of the session: every line goes to standard output and to session.txt.
struct journal {
  struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, closer> file;  // session.txt
  void say(const std::string& line) const {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (file) {
      std::fprintf(file.get(), "%s\n", line.c_str());
      std::fflush(file.get());
    }
  }
};

// A failure that ends the session, with what was being done.
struct failure {
  std::string message;  // one line
};

void check(const hx5host::status& st, const char* doing) {
  if (!st) throw failure{std::string(doing) + ": " + st.message};
}

void expect(std::int32_t result, const char* doing) {
  if (result != 0) throw failure{std::string(doing) + ": the server answered " + std::to_string(result)};
}

std::string fmt(const char* f, double a, double b) {
  char s[128];
  std::snprintf(s, sizeof s, f, a, b);
  return s;
}

// Maps a data rectangle onto a panel of the plot (plot units).
struct panel {
  double x0, x1, y0, y1;      // the panel on the plot
  double dx0, dx1, dy0, dy1;  // the data range it shows
  float px(double x) const { return static_cast<float>(x0 + (x - dx0) / (dx1 - dx0) * (x1 - x0)); }
  float py(double y) const { return static_cast<float>(y0 + (y - dy0) / (dy1 - dy0) * (y1 - y0)); }
  double dx(float p) const { return dx0 + (p - x0) / (x1 - x0) * (dx1 - dx0); }
  double dy(float p) const { return dy0 + (p - y0) / (y1 - y0) * (dy1 - dy0); }
};

// Point lists that outlive the polyline records pointing into them.
struct shapes {
  std::vector<std::vector<float>> xs, ys;  // the coordinates of every record
  std::vector<hx5host::polyline> lines;    // dr records
  std::vector<hx5host::polygon> fills;     // fi records
  void line(std::vector<float> x, std::vector<float> y, std::int16_t width, std::int16_t style, colour c) {
    xs.push_back(std::move(x));
    ys.push_back(std::move(y));
    lines.push_back({width, style, c, xs.back(), ys.back()});
  }
  void fill(std::vector<float> x, std::vector<float> y, colour c) {
    xs.push_back(std::move(x));
    ys.push_back(std::move(y));
    fills.push_back({c, xs.back(), ys.back()});
  }
  void reserve(std::size_t n) {
    xs.reserve(n);
    ys.reserve(n);
  }
};

// The frame of a panel and its tick marks every xstep and ystep data units, as black polylines.
void axes(shapes& s, const panel& p, double xstep, double ystep, double ticklen) {
  const auto x0 = static_cast<float>(p.x0), x1 = static_cast<float>(p.x1);
  const auto y0 = static_cast<float>(p.y0), y1 = static_cast<float>(p.y1);
  s.line({x0, x1, x1, x0, x0}, {y0, y0, y1, y1, y0}, 1, 1, black);
  const auto t = static_cast<float>(ticklen);
  for (double x = std::ceil(p.dx0 / xstep) * xstep; x <= p.dx1 + 1e-9; x += xstep) {
    s.line({p.px(x), p.px(x)}, {y0, y0 + t}, 1, 1, black);
    s.line({p.px(x), p.px(x)}, {y1, y1 - t}, 1, 1, black);
  }
  for (double y = std::ceil(p.dy0 / ystep) * ystep; y <= p.dy1 + 1e-9; y += ystep) {
    s.line({x0, x0 + t}, {p.py(y), p.py(y)}, 1, 1, black);
    s.line({x1, x1 - t}, {p.py(y), p.py(y)}, 1, 1, black);
  }
}

// The two-dimensional function of the raster image.
double surfacefn(double x, double y) {
  return std::sin(1.3 * x) * std::cos(1.1 * y) + 0.8 * std::exp(-((x - 1) * (x - 1) + (y + 0.5) * (y + 0.5)));
}

// The ramp's colour at t from 0 to 1, by linear steps between the ramp's colours.
void rampat(double t, float rgb[3]) {
  constexpr int n = sizeof rampcolours / sizeof rampcolours[0];
  const double at = std::clamp(t, 0.0, 1.0) * (n - 1);
  const int i = std::min(static_cast<int>(at), n - 2);
  const double f = at - i;
  for (int c = 0; c < 3; ++c)
    rgb[c] = static_cast<float>(rampcolours[i][c] * (1 - f) + rampcolours[i + 1][c] * f);
}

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

// The whole session. Throws failure when a step does not work.
class demo {
 public:
  demo(hx5host::session& s, const journal& j, bool synthetic, const std::string& out)
      : s_(s), j_(j), synthetic_(synthetic), out_(out) {}

  void run() {
    hx5host::displaymetrics m;
    check(s_.gd(m), "gd");
    expect(m.result, "gd");
    j_.say(fmt("display: %.0f pixels wide, height over width %.4f", m.width, m.aspect));
    pentable();
    curveswindow();
    rasterwindow();
    cursorstep();
    snapshots();
  }

 private:
  void pentable() {
    std::vector<float> r, g, b;
    for (const auto& c : fixedcolours) {
      r.push_back(c[0]);
      g.push_back(c[1]);
      b.push_back(c[2]);
    }
    r.resize(barbase, 0);
    g.resize(barbase, 0);
    b.resize(barbase, 0);
    for (int i = 0; i < barsteps; ++i) {
      float c[3];
      rampat((i + 0.5) / barsteps, c);
      r.push_back(c[0]);
      g.push_back(c[1]);
      b.push_back(c[2]);
    }
    std::int32_t result = 0;
    check(s_.st(1, 1, black, r, g, b, result), "st");
    expect(result, "st");
    j_.say("pen: " + std::to_string(r.size()) + " colours loaded (st)");
  }

  // Opens a slot, makes it current and erased; its height over width.
  float open(int slot, const hx5host::rect& where) {
    std::int32_t result = 0;
    check(s_.cr(slot, where, result), "cr");
    expect(result, "cr");
    hx5host::windowaspect a;
    check(s_.gr(slot, a), "gr");
    expect(a.result, "gr");
    check(s_.er(slot, result), "er");
    expect(result, "er");
    j_.say(fmt("window %.0f opened (cr, gr, er): height over width %.4f", slot + 1, a.aspect));
    return a.aspect;
  }

  void draw(const shapes& sh, const char* what) {
    std::int32_t result = 0;
    if (!sh.fills.empty()) {
      check(s_.fi(sh.fills, result), "fi");
      expect(result, "fi");
    }
    if (!sh.lines.empty()) {
      check(s_.dr(sh.lines, result), "dr");
      expect(result, "dr");
    }
    j_.say(std::string(what) + ": " + std::to_string(sh.fills.size()) + " polygons (fi), " +
           std::to_string(sh.lines.size()) + " polylines (dr)");
  }

  void show() {
    std::int32_t result = 0;
    check(s_.fl(result), "fl");
    expect(result, "fl");
  }

  void curveswindow() {
    const float aspect = open(0, {0.03f, 0.16f, 0.47f, 0.47f});
    top_ = {0.08, 0.97, 0.53 * aspect, 0.96 * aspect, 0, 10, -1.6, 1.6};
    const panel bottom{0.08, 0.97, 0.05 * aspect, 0.46 * aspect, -4, 4, 0, 0.5};
    const double tick = 0.012;

    // Six curves, one in each dash style, in different colours and widths.
    shapes curves;
    axes(curves, top_, 1, 0.5, tick);
    const colour colours[] = {black, red, blue, green, purple, orange};
    for (int k = 0; k < 6; ++k) {
      std::vector<float> x, y;
      for (int i = 0; i <= 200; ++i) {
        const double t = 10.0 * i / 200;
        const double v = (1.3 - 0.15 * k) * std::sin(t * (0.6 + 0.1 * k) + k * 0.5) * std::exp(-0.03 * t);
        x.push_back(top_.px(t));
        y.push_back(top_.py(v));
      }
      curves.line(std::move(x), std::move(y), static_cast<std::int16_t>(1 + k % 3),
                  static_cast<std::int16_t>(k + 1), colours[k]);
    }
    draw(curves, "window 1, upper panel: axes, tick marks and six curves in dash styles 1 to 6");

    // A histogram of a fixed normal sample, the normal density over it, and its upper tail filled.
    shapes hist;
    std::vector<int> counts(32, 0);
    std::uint32_t seed = 12345;
    auto uniform = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) / 16777216.0;
    };
    constexpr int samples = 2000;
    for (int i = 0; i < samples; ++i) {
      const double z = std::sqrt(-2 * std::log(1 - uniform())) * std::cos(2 * M_PI * uniform());
      const int bin = static_cast<int>(std::floor((z + 4) / 0.25));
      if (bin >= 0 && bin < 32) ++counts[static_cast<std::size_t>(bin)];
    }
    const double density = 1.0 / (samples * 0.25);
    std::vector<float> tailx{bottom.px(1.5)}, taily{bottom.py(0)};
    std::vector<float> curvex, curvey;
    for (int i = 0; i <= 160; ++i) {
      const double z = -4 + 8.0 * i / 160;
      const double f = std::exp(-z * z / 2) / std::sqrt(2 * M_PI);
      curvex.push_back(bottom.px(z));
      curvey.push_back(bottom.py(f));
      if (z >= 1.5) {
        tailx.push_back(bottom.px(z));
        taily.push_back(bottom.py(f));
      }
    }
    tailx.push_back(bottom.px(4));
    taily.push_back(bottom.py(0));
    for (int b = 0; b < 32; ++b) {
      const double l = -4 + 0.25 * b;
      const double h = counts[static_cast<std::size_t>(b)] * density;
      if (h <= 0) continue;
      const float xl = bottom.px(l), xr = bottom.px(l + 0.25), yb = bottom.py(0), yt = bottom.py(h);
      hist.fill({xl, xr, xr, xl}, {yb, yb, yt, yt}, lightblue);
      hist.line({xl, xl, xr, xr}, {yb, yt, yt, yb}, 1, 1, blue);
    }
    hist.fill(std::move(tailx), std::move(taily), lightorange);
    hist.line(std::move(curvex), std::move(curvey), 2, 1, red);
    axes(hist, bottom, 1, 0.1, tick);
    draw(hist, "window 1, lower panel: a histogram of 2000 values, the normal density and its tail filled");
    show();
  }

  void rasterwindow() {
    const float aspect = open(1, {0.52f, 0.16f, 0.97f, 0.47f});
    const panel image{0.07, 0.80, 0.07 * aspect, 0.93 * aspect, -3, 3, -2.4, 2.4};
    std::vector<float> values(static_cast<std::size_t>(gridw) * gridh);
    double lo = 1e30, hi = -1e30;
    for (int r = 0; r < gridh; ++r)
      for (int c = 0; c < gridw; ++c) {
        const double v = surfacefn(image.dx0 + (image.dx1 - image.dx0) * c / (gridw - 1),
                                   image.dy0 + (image.dy1 - image.dy0) * r / (gridh - 1));
        values[static_cast<std::size_t>(r) * gridw + static_cast<std::size_t>(c)] = static_cast<float>(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    std::vector<hx5host::rampentry> ramp;
    for (int i = 0; i < 16; ++i) {
      float c[3];
      rampat(i / 15.0, c);
      ramp.push_back({static_cast<float>(lo + (hi - lo) * i / 15.0), c[0], c[1], c[2]});
    }
    hx5host::rasterheader h;
    h.iw = gridw;
    h.ih = gridh;
    h.plot = {static_cast<float>(image.x0), static_cast<float>(image.y0), static_cast<float>(image.x1),
              static_cast<float>(image.y1)};
    // The grid's nodes span the image: column 0 at its left edge, the last column at its right.
    h.data = h.plot;
    h.ramp = ramp;
    std::int32_t result = 0;
    check(s_.raster(1, h, values, result), "rh/rd");
    expect(result, "rh/rd");
    const std::size_t perchunk = (s_.size() - 8) / 4;
    j_.say("window 2: raster image of " + std::to_string(gridw) + " by " + std::to_string(gridh) +
           " values with a " + std::to_string(ramp.size()) + "-entry colour ramp (rh, then " +
           std::to_string((values.size() + perchunk - 1) / perchunk) + " rd chunks)");

    // The colour bar: one filled step per pen colour of the ramp, with its frame and ticks.
    shapes bar;
    const panel scale{0.85, 0.89, image.y0, image.y1, 0, 1, lo, hi};
    for (int i = 0; i < barsteps; ++i) {
      const auto y0 = static_cast<float>(scale.y0 + (scale.y1 - scale.y0) * i / barsteps);
      // Each step reaches a little into the next, so that no seam of background shows between them.
      const double reach = i + 1 < barsteps ? 0.002 : 0;
      const auto y1 = static_cast<float>(scale.y0 + (scale.y1 - scale.y0) * (i + 1) / barsteps + reach);
      const auto x0 = static_cast<float>(scale.x0), x1 = static_cast<float>(scale.x1);
      bar.fill({x0, x1, x1, x0}, {y0, y0, y1, y1}, static_cast<colour>(barbase + i));
    }
    axes(bar, image, 1, 1, 0.012);
    const auto x1 = static_cast<float>(scale.x1);
    bar.line(
        {static_cast<float>(scale.x0), x1, x1, static_cast<float>(scale.x0), static_cast<float>(scale.x0)},
        {static_cast<float>(scale.y0), static_cast<float>(scale.y0), static_cast<float>(scale.y1),
         static_cast<float>(scale.y1), static_cast<float>(scale.y0)},
        1, 1, black);
    for (double v = std::ceil(lo * 2) / 2; v <= hi; v += 0.5)
      bar.line({x1, x1 + 0.012f}, {scale.py(v), scale.py(v)}, 1, 1, black);
    draw(bar, fmt("window 2: axes, and a colour bar of polygons from %.2f to %.2f", lo, hi).c_str());
    show();
  }

  // Runs one cc; on a private display the user's part is played through XTEST: the pointer goes to (x, y)
  // of the first window's content and the key is pressed until the answer comes.
  hx5host::keyanswer ask(float ax, float ay, int x, int y, unsigned long key, const char* snapshot) {
    hx5host::keyanswer k;
    if (!synthetic_) {
      check(s_.cc(hx5host::cursoropt::rubberband, ax, ay, k), "cc");
      return k;
    }
    if (!snap::pointto(x_.get(), win_, x, y)) throw failure{"cannot move the pointer into window 1"};
    std::atomic<bool> done{false};
    hx5host::status st;
    std::thread asking([&] {
      st = s_.cc(hx5host::cursoropt::rubberband, ax, ay, k);
      done = true;
    });
    bool pressed = true;
    for (int tries = 0; !done && tries < 40; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (done) break;
      if (tries == 0 && snapshot != nullptr) {
        const std::string path = out_ + "/" + snapshot;
        if (const std::string e = snap::writepng(x_.get(), win_, path); e.empty()) pngs_.push_back(path);
      }
      // The pointer again, in case the first move came before the window was ready for it.
      snap::pointto(x_.get(), win_, x, y);
      pressed = snap::presskey(x_.get(), key);
      if (!pressed) break;
      for (int w = 0; w < 10 && !done; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The request's own time-out ends the wait at the latest.
    asking.join();
    if (!pressed) throw failure{"the X server cannot give key presses (no XTEST extension)"};
    check(st, "cc");
    return k;
  }

  void cursorstep() {
    // cr on an open slot makes it current again without erasing it.
    std::int32_t result = 0;
    check(s_.cr(0, {0.03f, 0.16f, 0.47f, 0.47f}, result), "cr");
    expect(result, "cr");
    if (synthetic_) {
      win_ = snap::waitforslot(x_.get(), s_.pid(), 0, 5000);
      if (win_ == 0) throw failure{"window 1 does not show on the display"};
      int w = 0, h = 0;
      snap::contentsize(x_.get(), win_, w, h);
      const int px0 = static_cast<int>(top_.x0 * w), px1 = static_cast<int>(top_.x1 * w);
      const int py0 = static_cast<int>(top_.y0 * w), py1 = static_cast<int>(top_.y1 * w);
      targets_ = {{px0 + (px1 - px0) * 3 / 10, py0 + (py1 - py0) * 7 / 10, XK_m},
                  {px0 + (px1 - px0) * 7 / 10, py0 + (py1 - py0) * 3 / 10, XK_q}};
      j_.say("cursor: pointer and keys given through XTEST on the private display");
    } else {
      j_.say("cursor: point into window 1 (\"KET 1\") and press a key to mark a point; q ends");
    }
    float ax = static_cast<float>((top_.x0 + top_.x1) / 2);
    float ay = static_cast<float>((top_.y0 + top_.y1) / 2);
    for (int n = 1;; ++n) {
      const std::size_t step = static_cast<std::size_t>(n - 1);
      const bool scripted = synthetic_ && step < targets_.size();
      if (synthetic_ && !scripted) throw failure{"the cursor step did not end on q"};
      const hx5host::keyanswer k = scripted
                                       ? ask(ax, ay, targets_[step].x, targets_[step].y, targets_[step].key,
                                             step == 1 ? "window1-cursor.png" : nullptr)
                                       : ask(ax, ay, 0, 0, 0, nullptr);
      expect(k.result, "cc");
      const std::string key = k.key >= 0x21 && k.key < 0x7f
                                  ? std::string("'") + static_cast<char>(k.key) + "'"
                                  : std::to_string(k.key);
      j_.say("cursor " + std::to_string(n) + ": key " + key + " at " +
             fmt("plot (%.4f, %.4f)", k.xpos, k.ypos) +
             fmt(", data (%.3f, %.3f)", top_.dx(k.xpos), top_.dy(k.ypos)));
      if (k.key == 'q') break;
      mark(k.xpos, k.ypos);
      ax = k.xpos;
      ay = k.ypos;
    }
  }

  // A mark at a point: a filled diamond with a cross through it.
  void mark(float x, float y) {
    shapes m;
    const float r = 0.012f;
    m.fill({x - r, x, x + r, x}, {y, y - r, y, y + r}, red);
    m.line({x - 2 * r, x + 2 * r}, {y, y}, 2, 1, black);
    m.line({x, x}, {y - 2 * r, y + 2 * r}, 2, 1, black);
    draw(m, "cursor: point marked");
    show();
  }

  void snapshots() {
    // A round trip first, so that the last fl has been shown.
    hx5host::displaymetrics m;
    check(s_.gd(m), "gd");
    std::string message;
    if (!x_) x_ = snap::open(message);
    if (!x_) throw failure{"read-back: " + message};
    for (int slot = 0; slot < 2; ++slot) {
      const unsigned long w = snap::waitforslot(x_.get(), s_.pid(), slot, 5000);
      if (w == 0) throw failure{"window " + std::to_string(slot + 1) + " does not show on the display"};
      const std::string path = out_ + "/window" + std::to_string(slot + 1) + ".png";
      const auto settle = [this] {
        if (snap::roundtrip(s_)) snap::roundtrip(s_);
      };
      if (const std::string e = snap::writepng(x_.get(), w, path, settle); !e.empty())
        throw failure{path + ": " + e};
      pngs_.push_back(path);
    }
  }

 public:
  // The X connection of the synthetic user, opened before the session runs.
  bool connect(std::string& message) {
    x_ = snap::open(message);
    return static_cast<bool>(x_);
  }
  const std::vector<std::string>& pngs() const { return pngs_; }

 private:
  // Where the synthetic user points, and the key it presses there.
  struct target {
    int x, y;           // content pixels from the lower left
    unsigned long key;  // keysym
  };
  hx5host::session& s_;            // the server
  const journal& j_;               // where each step is told
  bool synthetic_;                 // whether the cursor step is played through XTEST
  std::string out_;                // the output folder
  snap::display x_;                // X connection for XTEST and read-back
  unsigned long win_ = 0;          // window 1 on the display
  panel top_{};                    // the upper panel of window 1, where the cursor step points
  std::vector<target> targets_;    // the synthetic user's steps
  std::vector<std::string> pngs_;  // the files written
};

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
