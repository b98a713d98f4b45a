// dr and fi against the drawing library used directly, in the same run: one million segments (1000 records
// of 1000 points of a random walk across a 1280 by 768 window) at widths 1 and 3, solid and dashed, stroked
// one path per segment; the library against itself with the segments batched into one path a record; 1e5
// segments of walks whose largest step ranges from 2 to 2000 pixels, at widths 1 and 3, solid and dashed
// (3,4,3,1); 1e5 nearly upright segments of uniform noise; and 10,000 four-corner polygons filled one path
// each. Prints each time (CPU time of the best of five runs), the ratio baseline / server, and how the two
// pictures differ. The first argument, when given, picks the cases whose name holds it; a second argument
// "server" runs the server side alone (any other runs both); a third sets the number of runs.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "drawing.h"
#include "reference.h"
#include "windows.h"

namespace {

constexpr int bw = 1280;
constexpr int bh = 768;

// The palette both sides paint with: a dark blue and an orange, records alternating between them.
constexpr float palette[2][3] = {{0.1f, 0.2f, 0.7f}, {0.9f, 0.5f, 0.0f}};

std::unique_ptr<platform::bitmap> whitebitmap() {
  std::unique_ptr<platform::bitmap> bm = platform::bitmap::create(bw, bh);
  gcprep(bm->context());
  cairo_set_source_rgb(bm->context(), 1, 1, 1);
  cairo_paint(bm->context());
  return bm;
}

// CPU seconds of this thread spent in fn: the machine is shared, and wall time counts the other programs.
double seconds(const std::function<void()>& fn) {
  auto now = [] {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  const double t0 = now();
  fn();
  return now() - t0;
}

// Records in plot units, as the host sends them, and the same points in pixels as the server computes them.
struct records {
  std::vector<std::vector<float>> x, y;    // plot units
  std::vector<std::vector<float>> px, py;  // pixels
};

// Adds the record whose points in pixels are wx, wy: in plot units, and in pixels as the server computes
// them from those.
void addrecord(records& r, const std::vector<float>& wx, const std::vector<float>& wy) {
  std::vector<float> x(wx.size()), y(wy.size()), px(wx.size()), py(wy.size());
  for (std::size_t i = 0; i < wx.size(); ++i) {
    x[i] = wx[i] / bw;
    y[i] = wy[i] / bw;
    px[i] = static_cast<float>(bw) * x[i];
    py[i] = static_cast<float>(bw) * y[i];
  }
  r.x.push_back(x);
  r.y.push_back(y);
  r.px.push_back(px);
  r.py.push_back(py);
}

records makewalks(int nrecords, int npoints, double step, unsigned seed) {
  std::mt19937 rng(seed);
  records r;
  for (int k = 0; k < nrecords; ++k) {
    std::vector<float> wx, wy;
    drawingref::walk(rng, npoints, bw, bh, step, wx, wy);
    addrecord(r, wx, wy);
  }
  return r;
}

// Uniform noise as a plot of many points draws it: nrecords records of npoints points, x rising evenly by
// span pixels over all of them from a tenth of the width, y uniform over the height, so that every segment
// is nearly upright and crosses rows by the hundred.
records makenoise(int nrecords, int npoints, double span, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> height(1.0, bh - 1.0);
  const double total = static_cast<double>(nrecords) * npoints - 1.0;
  records r;
  for (int k = 0; k < nrecords; ++k) {
    std::vector<float> wx(static_cast<std::size_t>(npoints)), wy(wx.size());
    for (std::size_t i = 0; i < wx.size(); ++i) {
      const double along = static_cast<double>(k) * npoints + static_cast<double>(i);
      wx[i] = static_cast<float>(0.1 * bw + span * along / total);
      wy[i] = static_cast<float>(height(rng));
    }
    addrecord(r, wx, wy);
  }
  return r;
}

struct outcome {
  double baseline;
  double server;
  drawingref::difference diff;
};

// Whether only the server side runs (the second argument "server"), for profiling or timing it alone on a
// busy machine; only the server's times are printed then.
bool serveronly = false;

// Side-by-side runs of each case, baseline and server in turn; the best of each counts, so that on a shared
// machine a run that another program slows is outvoted (the third argument, when given).
int rounds = 5;

// The best of the rounds of each.
outcome run(const std::function<void(cairo_t*)>& baseline, const std::function<void()>& server) {
  outcome o{1e30, 1e30, {}};
  for (int round = 0; round < rounds; ++round) {
    std::unique_ptr<platform::bitmap> ref = whitebitmap();
    if (!serveronly) {
      o.baseline = std::min(o.baseline, seconds([&] {
                              baseline(ref->context());
                              ref->flush();
                            }));
    }
    gc[0] = whitebitmap();
    o.server = std::min(o.server, seconds([&] {
                          server();
                          gc[0]->flush();
                        }));
    o.diff = drawingref::compare(gc[0]->data(), ref->data(), bw, bh, ref->stride());
  }
  return o;
}

void report(const char* name, long long items, const char* unit, const outcome& o) {
  if (serveronly) {
    std::printf("%-28s server %8.3f s (%6.3f us/%s)\n", name, o.server,
                1e6 * o.server / static_cast<double>(items), unit);
    return;
  }
  std::printf(
      "%-28s baseline %8.3f s (%6.3f us/%s)  server %8.3f s (%6.3f us/%s)  ratio %5.2f  picture: max %d, "
      "%lld pixels differ\n",
      name, o.baseline, 1e6 * o.baseline / static_cast<double>(items), unit, o.server,
      1e6 * o.server / static_cast<double>(items), unit, o.baseline / o.server, o.diff.maxchannel,
      o.diff.pixels);
}

// Cases whose name holds this text run; all of them when it is empty (the first argument, when given).
const char* only = "";

bool wanted(const char* name) {
  return std::strstr(name, only) != nullptr;
}

void strokes(const char* name, const records& r, int lwidth, int lstyle) {
  if (!wanted(name)) return;
  long long segments = 0;
  for (const auto& x : r.x) segments += static_cast<long long>(x.size()) - 1;
  const outcome o = run(
      [&](cairo_t* cr) {
        for (std::size_t k = 0; k < r.px.size(); ++k) {
          const float* c = palette[k % 2];
          drawingref::stroke(cr, r.px[k].data(), r.py[k].data(), static_cast<int>(r.px[k].size()), lwidth,
                             lstyle, c[0], c[1], c[2]);
        }
      },
      [&] {
        for (std::size_t k = 0; k < r.x.size(); ++k) {
          style(lstyle, lwidth, static_cast<int>(k % 2), 0, nullptr);
          pathop(false, static_cast<int>(r.x[k].size()), r.x[k].data(), r.y[k].data());
        }
      });
  report(name, segments, "seg", o);
}

// The library alone, two ways: the same segments stroked one path a record with a subpath a segment (the
// "server" column) against one path a segment, for what batching the segments would gain and how the
// pictures differ.
void batched(const char* name, const records& r, int lwidth, int lstyle) {
  if (!wanted(name) || serveronly) return;
  long long segments = 0;
  for (const auto& x : r.x) segments += static_cast<long long>(x.size()) - 1;
  auto paths = [&](cairo_t* cr, bool subpaths) {
    for (std::size_t k = 0; k < r.px.size(); ++k) {
      const float* c = palette[k % 2];
      const int n = static_cast<int>(r.px[k].size());
      if (subpaths) {
        drawingref::strokesubpaths(cr, r.px[k].data(), r.py[k].data(), n, lwidth, lstyle, c[0], c[1], c[2]);
      } else {
        drawingref::stroke(cr, r.px[k].data(), r.py[k].data(), n, lwidth, lstyle, c[0], c[1], c[2]);
      }
    }
  };
  const outcome o = run([&](cairo_t* cr) { paths(cr, false); }, [&] { paths(gc[0]->context(), true); });
  report(name, segments, "seg", o);
}

void fills() {
  const char* name = "fi 10,000 quadrilaterals";
  if (!wanted(name)) return;
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> cx(20, bw - 20), cy(20, bh - 20), d(-15, 15);
  const int n = 10000;
  std::vector<std::vector<float>> x(n), y(n), px(n), py(n);
  for (int k = 0; k < n; ++k) {
    const double ox = cx(rng), oy = cy(rng);
    for (int i = 0; i < 4; ++i) {
      const float fx = static_cast<float>((ox + d(rng)) / bw);
      const float fy = static_cast<float>((oy + d(rng)) / bw);
      x[k].push_back(fx);
      y[k].push_back(fy);
      px[k].push_back(static_cast<float>(bw) * fx);
      py[k].push_back(static_cast<float>(bw) * fy);
    }
  }
  const outcome o = run(
      [&](cairo_t* cr) {
        for (int k = 0; k < n; ++k) {
          const float* c = palette[k % 2];
          drawingref::fill(cr, px[k].data(), py[k].data(), 4, c[0], c[1], c[2]);
        }
      },
      [&] {
        for (int k = 0; k < n; ++k) {
          linecolor = k % 2;
          pathop(true, 4, x[k].data(), y[k].data());
        }
      });
  report(name, n, "poly", o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) only = argv[1];
  serveronly = argc > 2 && std::strcmp(argv[2], "server") == 0;
  if (argc > 3) rounds = std::max(1, std::atoi(argv[3]));
  KETView view;
  view.setSx(static_cast<float>(bw));
  view.setSy(static_cast<float>(bw));
  gv[0] = &view;
  cur = 0;
  const float planes[6] = {palette[0][0], palette[1][0], palette[0][1],
                           palette[1][1], palette[0][2], palette[1][2]};
  style(1, 0, 0, 2, planes);

  std::printf("dr: 1000 records of 1000 points, a random walk of steps up to 8 pixels each way\n");
  const records walks = makewalks(1000, 1000, 8.0, 1);
  strokes("dr width 1 solid", walks, 1, 1);
  strokes("dr width 3 solid", walks, 3, 1);
  strokes("dr width 1 dashed (3,4,3,1)", walks, 1, 3);
  strokes("dr width 3 dashed (3,4,3,1)", walks, 3, 3);

  std::printf("dr, the library alone: one path a record, a subpath a segment, against one path a segment\n");
  batched("dr batched width 1 solid", walks, 1, 1);
  batched("dr batched width 3 dashed (3,4,3,1)", walks, 3, 3);

  std::printf("dr: 100 records of 100 points anywhere in the window (long segments)\n");
  const records jumps = makewalks(100, 100, 2000.0, 2);
  strokes("dr long width 1 solid", jumps, 1, 1);
  strokes("dr long width 3 dashed", jumps, 3, 3);

  // Segment length is what decides which converter takes a stroke, so the same number of segments at
  // each step shows where the time per segment goes as strokes grow long.
  std::printf("dr: 100 records of 1001 points (1e5 segments), by the largest step of the walk\n");
  for (const int step : {2, 8, 32, 128, 512, 2000}) {
    const records r = makewalks(100, 1001, step, 3);
    for (const int lwidth : {1, 3}) {
      for (const int lstyle : {1, 3}) {
        char name[64];
        std::snprintf(name, sizeof name, "dr step %d width %d %s", step, lwidth,
                      lstyle == 1 ? "solid" : "dashed");
        strokes(name, r, lwidth, lstyle);
      }
    }
  }

  // A plot of a million points of noise across 800 pixels moves under a thousandth of a pixel a segment;
  // here the same, and over most of the width.
  std::printf("dr: 100 records of 1001 points of uniform noise (1e5 nearly upright segments)\n");
  for (const double span : {80.0, 1000.0}) {
    const records r = makenoise(100, 1001, span, 4);
    for (const int lwidth : {1, 3, 10}) {
      for (const int lstyle : {1, 3}) {
        char name[64];
        std::snprintf(name, sizeof name, "dr noise %g px width %d %s", span, lwidth,
                      lstyle == 1 ? "solid" : "dashed");
        strokes(name, r, lwidth, lstyle);
      }
    }
  }

  fills();
  gc[0].reset();
  gv[0] = nullptr;
  return 0;
}
