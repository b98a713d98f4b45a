// The request-level steps of drawing that more than one of its files takes: clipping and filling, a request's
// polylines ready to stroke, and stroking them in bands of rows, on the calling thread or the workers.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "internal.h"

namespace drawing {

// How far beyond its ends' rows a segment of the given width can write, in pixels. The rows it writes are
// those of its limit box, its ends' rows grown by half the width and rounded out, and the fixed-point
// rounding of the ends and of the half-width moves them by 1/256 of a pixel at most: a pixel more each way
// keeps every row it writes.
inline double rowreach(double linewidth) {
  return linewidth / 2.0 + 1.0;
}

// The rows from r0 to one before r1 that the segment from a to b, reaching reach beyond its ends' rows, can
// write in a bitmap of h rows. False when there are none. It keeps to comparisons and truncations, which need
// no call into the maths library: the band split runs it for every segment on the main thread.
inline bool segmentrows(point a, point b, int h, double reach, int& r0, int& r1) {
  if (!finite(a) || !finite(b)) return false;
  const double top = h - std::max(a.y, b.y) - reach;
  const double bottom = h - std::min(a.y, b.y) + reach;
  if (!(bottom > 0.0 && top < h)) return false;
  r0 = top > 0.0 ? static_cast<int>(top) : 0;
  if (bottom >= h) {
    r1 = h;
  } else {
    r1 = static_cast<int>(bottom);
    r1 += r1 < bottom;
  }
  return r0 < r1;
}

// Clips the segment a-b to the box, moving each end that lies outside onto the box's edge. False when no part
// of the segment lies in the box.
bool clipsegment(point& a, point& b, const box& bx);

// Clips a closed polygon to the box, one side at a time (Sutherland-Hodgman). Inside the box the result has
// the same winding number everywhere as the original, so its non-zero fill is the same there.
std::vector<point> clippolygon(const std::vector<point>& poly, const box& bx);

// Whether the slot can draw. An error of the drawing library (for want of memory, say) sticks to the context,
// which would then draw nothing more; the bitmap makes such a context afresh, with the slot's settings, when
// it is next asked for it. False, with a line, when no fresh one can be had either.
bool keepdrawing(platform::bitmap& bm);

// Fills the polygon pts (pixels) with the context's source, clipped first where it reaches far off the
// bitmap.
void fillpolygon(cairo_t* cr, const platform::bitmap& bm, std::span<const point> pts);

// The least and the greatest y (pixels, y up) of the finite points of a block of a request's points; lo
// above hi when none is finite.
struct yrange {
  double lo, hi;
};

// The points of a request are counted off in blocks of this many, from its first point on, and the rows of
// each block are kept while they are read, so that a band passes over every segment of a block that lies
// wholly off its rows in one comparison. A walk of a few thousand points crosses a band a few times, so most
// of its blocks miss any one band; a block much longer would seldom miss one, and one much shorter would
// leave more blocks than segments to weigh.
inline constexpr std::size_t blockpoints = 32;

// One polyline of a request, ready to stroke: its points in pixels (y up) and its pen.
struct stroke {
  std::span<const point> pts;  // the polyline
  const dashstyle* ds;         // its dash style
  double linewidth;            // its width in pixels, more than 0
  std::uint32_t pixel;         // its colour, an opaque pixel value
  // The rows of the request's blocks of points, block k holding points k * blockpoints on, and the index
  // among them of pts' first point; null where they are not known, and then each segment is looked at.
  const yrange* blocks = nullptr;
  std::size_t first = 0;
};

// Strokes the polyline's segments in order with the pen given, writing only the band's rows (segments.cpp).
// With the rows of its blocks of points (see stroke), the segments of a block that lies off the band's rows
// are passed over together. Where segmentbands is not empty, segment i (from point i to point i + 1) writes
// only the rows of segmentbands[i] instead, which lie within the band, and none where that is empty.
void strokeband(scratch& sc, platform::bitmap& bm, std::span<const point> pts, const dashstyle& ds,
                double linewidth, rowband band, const yrange* blocks = nullptr, std::size_t first = 0,
                std::span<const rowband> segmentbands = {});

// Clips the segment from a to b to the box far, as strokeband does before stroking it, and gives the phase
// of a dash pattern of the given period (0 for none) at its new first end: the pattern starts afresh at the
// segment's first point, and a segment clipped at its start keeps the phase it has where it enters. False
// when nothing of it lies in the box.
inline bool clipforstroke(point& a, point& b, const box& far, double period, double& phase) {
  const point start = a;
  if (!clipsegment(a, b, far)) return false;
  phase = period > 0.0 ? std::fmod(std::hypot(a.x - start.x, a.y - start.y), period) : 0.0;
  return true;
}

// Strokes the request's polylines in order into the band's rows, passing over the rows of each segment that
// later segments cover in full, where they are wide enough to (hidden.cpp).
void strokeall(scratch& sc, platform::bitmap& bm, std::span<const stroke> strokes, rowband band);

// One bitmap row's tallies of the segments that the band split weighs: differences first, as segments are
// weighed, then running sums over the rows above.
struct rowtally {
  std::int64_t covered;  // rows covered
  std::int64_t started;  // segments whose first row this is
  std::int64_t ended;    // segments whose last row this is
};

// Tallies being weighed into: rows lo to hi of rows are cleared or hold weighed segments, and a segment that
// reaches beyond them clears the rows it adds first, so that only the rows a request's segments reach are
// ever written (lo above hi: none yet).
struct tallyrows {
  rowtally* rows;  // one per bitmap row and one more
  int lo, hi;      // the rows made ready
};

// A place among a request's segments: the segment of the stroke of index stroke that ends at its point of
// index point, from 1; {number of strokes, 1} is past the last.
struct segmentat {
  std::size_t stroke;
  std::size_t point;
};

// Strokes the request's segments from from up to one before to into the rows given, as strokeall strokes
// them where no stroke is at least bandedwidth wide; so a band's rows may be stroked in parts, each from a
// segment on, and the bytes are the same (shares.cpp).
void strokerange(scratch& sc, platform::bitmap& bm, std::span<const stroke> strokes, rowband rows,
                 segmentat from, segmentat to);

// The rows of a band that one thread strokes and may hand on the lower part of, from the segment it has
// come to, to a thread that has run out of work (shares.cpp). The owner writes the handing-over before it
// says given; the taker reads it after.
struct bandshare {
  std::atomic<int> state;         // idle, asked, given, refused or ended (see shares.cpp)
  std::atomic<int> end;           // one past the rows the owner strokes, from top; smaller once handed on
  std::atomic<std::size_t> left;  // the segments the owner has still to stroke
  int top;                        // the owner's first row
  segmentat from;                 // the segment the owner begins at
  int handedrow;                  // the first row handed on
  int handedend;                  // one past the last
  segmentat handedat;             // the segment the taker begins at
  std::size_t handedleft;         // the segments it has to stroke
};

// Storage for splitting a request into bands, kept between requests.
struct bandplan {
  std::vector<rowtally> tally;  // per bitmap row and one more
  bool weighed = false;         // tally holds the request's segments already, weighed as its points were read
  std::vector<int> edges;       // the bands' first rows, then the bitmap's height
  std::unique_ptr<bandshare[]> shares;  // the bands and the parts handed on of them, while they are stroked
  int capacity = 0;                     // the shares there is room for
};

// A banded request's shares while it is stroked: shares 0 to count - 1 are bands and parts of them that
// threads stroke; a thread that has run out of work takes the lower part of the one with the most left.
struct sharing {
  std::vector<scratch>& scratches;  // one per participant
  platform::bitmap& bm;             // the bitmap stroked into
  std::span<const stroke> strokes;  // the request's polylines, none of them bandedwidth wide
  const rowtally* sums;             // the split's running sums, to weigh rows by
  bandshare* shares;                // room for capacity shares
  int capacity;
  std::atomic<int> count;  // shares begun or kept for a taker
};

// Makes shares 0 to bands - 1 the bands whose first rows are edges (then the height), each from the
// request's first segment, of segments in all, every share ended until a thread takes it (shares.cpp).
void beginshares(sharing& sg, const std::vector<int>& edges, std::size_t segments);

// Strokes share index as its owner, handing on its lower rows to a thread that asks for them, as
// participant p; then takes parts of other shares until none is worth taking (shares.cpp).
void strokeshares(sharing& sg, int index, int p);

// Whether the request's strokes are to be stroked in bands (see bandedsegments and bandedwidth).
bool banded(std::span<const stroke> strokes);

// Every how many segments of a request the band split weighs one, each standing for that many: with
// segments in all, about modelsegments of them.
std::size_t weighstride(std::size_t segments);

// Weighs into t, for a bitmap of h rows, the segments of a polyline of the given width whose second points
// are pts[from] to pts[to - 1], where the segment that ends at pts[i] is the request's segment base + i - 1:
// one of every stride of the request's segments, from its first, each standing for stride.
void weighsegments(std::span<const point> pts, std::size_t from, std::size_t to, std::size_t base,
                   std::size_t stride, double linewidth, int h, tallyrows& t);

// The same for the segments of the stroke s that end at its points from to one before to, where before is
// its point from - 1 when from is more than 0: a thread that weighs the part of a polyline that another
// thread reads the points before of takes that point as it reads it itself.
void weighpart(const stroke& s, point before, std::size_t from, std::size_t to, std::size_t base,
               std::size_t stride, int h, tallyrows& t);

// Strokes the request's polylines into the bitmap, one after another and each one segment at a time. A
// request long enough is stroked in bands of bitmap rows on the worker threads, each band taking every
// segment of every polyline in order and writing only its own rows, so the bytes are those of one thread;
// scratches holds one scratch storage per participant and is grown to the pool's size here (bands.cpp).
// Where plan.weighed is set, its tally holds the request's segments, as weighsegments gives them for every
// stroke from its first point, and the split takes them from there; it is cleared here.
void strokesegments(std::vector<scratch>& scratches, bandplan& plan, platform::bitmap& bm,
                    std::span<const stroke> strokes);

// Requests of fewer segments than this, over all their polylines, are stroked on the calling thread alone:
// below it, handing the bands to the workers costs more than it saves.
inline constexpr std::size_t bandedsegments = 2048;

// Polylines at least this wide are stroked in bands however few their segments: every segment of such a
// stroke paints a good part of the bitmap's rows, far more work than handing out the bands.
inline constexpr double bandedwidth = 128.0;

// The work that the split's model expects in the band of rows from t to one before e, from the running sums
// of its tally (bands.cpp).
std::int64_t bandwork(const rowtally* sums, int t, int e);

// Splits the rows of a bitmap of the given height into at most most bands, top to bottom, of about equal
// work for the strokes: plan.edges gets the first row of each band and then the height.
void splitbands(std::span<const stroke> strokes, int rows, int most, bandplan& plan);

// The same from the segments already weighed into plan.tally (rows + 1 of them), which it sums.
void splitweighed(int rows, int most, bandplan& plan);

}  // namespace drawing
