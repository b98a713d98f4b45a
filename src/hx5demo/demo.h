// The demo's parts, shared by its files: the journal of what it did, the failure that ends the session,
// the mapping of data onto a panel of the plot, the shapes sent to the server, and the session itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hx5host.hpp"
#include "snap.h"

namespace hx5demo {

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

// The record of the session: every line goes to standard output and to session.txt.
struct journal {
  struct closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, closer> file;  // session.txt
  // Writes line to standard output and to session.txt.
  void say(const std::string& line) const;
};

// A failure that ends the session, with what was being done.
struct failure {
  std::string message;  // one line
};

// Throws failure, saying what was being done, when the library's call did not work.
void check(const hx5host::status& st, const char* doing);

// Throws failure, saying what was being done, when the server answered other than 0.
void expect(std::int32_t result, const char* doing);

// The printf format f with two numbers.
std::string fmt(const char* f, double a, double b);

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
};

// The frame of a panel and its tick marks every xstep and ystep data units, as black polylines.
void axes(shapes& s, const panel& p, double xstep, double ystep, double ticklen);

// The whole session. Throws failure when a step does not work.
class demo {
 public:
  demo(hx5host::session& s, const journal& j, bool synthetic, const std::string& out)
      : s_(s), j_(j), synthetic_(synthetic), out_(out) {}

  // The display's metrics, the pen table, both windows, the cursor step, then the PNGs of the windows.
  void run();
  // The X connection of the synthetic user, opened before the session runs.
  bool connect(std::string& message);
  const std::vector<std::string>& pngs() const { return pngs_; }

 private:
  // Opens a slot, makes it current and erased; its height over width.
  float open(int slot, const hx5host::rect& where);
  // Sends the polygons, then the polylines of sh, and tells the journal, naming them what.
  void draw(const shapes& sh, const char* what);
  // Shows what has been drawn (fl).
  void show();

  // Loads the pen table: the fixed colours, then the colour bar's steps.
  void pentable();
  // Window 1: curves in every dash style above, a histogram with a filled tail below.
  void curveswindow();
  // Window 2: the raster image of a function with its colour bar.
  void rasterwindow();
  // A mark at a point: a filled diamond with a cross through it.
  void mark(float x, float y);

  // The cursor step: a rubber band from the upper panel's middle, each key marking its point, until q.
  void cursorstep();
  // Runs one cc; on a private display the user's part is played through XTEST: the pointer goes to (x, y)
  // of the first window's content and the key is pressed until the answer comes.
  hx5host::keyanswer ask(float ax, float ay, int x, int y, unsigned long key, const char* snapshot);

  // A PNG of each window, read back from the display.
  void snapshots();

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

}  // namespace hx5demo
