// The band scheduler: a request's strokes split into bands of bitmap rows of about equal work, at most one
// band a thread, every band taking every segment of the request in order.
//
// The work of a band is its own rows, and each segment that touches it costs the band its dash walk and its
// set-up, which for a piece that began above the band includes bringing its edges down to the band's top in
// one step. A random walk keeps all its work in the few rows it covers, so bands of equal height leave most
// threads idle. The split below weighs both.

#include <algorithm>

#include "requests.h"
#include "workers.h"

namespace drawing {

namespace {

// The weights of the work model, in units of a quarter of a pixel row of a thin stroke painted: a segment's
// dash walk and set-up in each band it touches, and a row that a band paints. The split only needs their
// proportions.
constexpr std::int64_t segmentweight = 16;
constexpr std::int64_t rowweight = 4;

// The most segments that the model weighs one by one. Tallying a segment's rows takes a few nanoseconds on
// the main thread while the workers wait, and a sample of this many places a request's bands about as well
// as all of its segments do.
constexpr std::size_t modelsegments = 2048;

// Bands per thread. More would let a thread that the machine's other work delays leave its share to the
// others, but each further band walks the dashes and sets up every segment that touches it again: on noise,
// two bands a thread took longer than one at every thread count measured.
constexpr int bandsperthread = 1;

// The bands are halved as long as the work of the largest band stays within this many tenths of what it is
// with all the bands allowed: bands that save little wall time still cost processor time for every segment
// they touch, and on a machine busy with other work they cost wall time too.
constexpr std::int64_t fewerslower = 11;

// The running sums that give the work of any band in constant time, each one per row from 0 to h.
struct worksums {
  const std::int64_t* covered;  // rows covered by segments above row t (summed over segments)
  const std::int64_t* started;  // segments whose first row lies above row t
  const std::int64_t* ended;    // segments whose last row lies above row t
  // The work of the band of rows from t to one before e.
  std::int64_t band(int t, int e) const {
    return segmentweight * (started[e] - ended[t]) + rowweight * (covered[e] - covered[t]);
  }
};

// The bands, each as far down as it can go within work most, that cover rows 0 to h; false when more than
// limit are needed. edges gets their first rows and then h.
bool greedy(const worksums& w, int h, std::int64_t most, int limit, std::vector<int>& edges) {
  edges.clear();
  int t = 0;
  while (t < h) {
    if (static_cast<int>(edges.size()) == limit) return false;
    edges.push_back(t);
    // The work grows with the band's foot, so the last foot within most is found by bisection: e is always
    // within most, or one row below t, and f past it.
    int e = t + 1;
    int f = h + 1;
    while (f - e > 1) {
      const int mid = e + (f - e) / 2;
      if (w.band(t, mid) <= most)
        e = mid;
      else
        f = mid;
    }
    t = e;
  }
  edges.push_back(h);
  return true;
}

// The least work per band, to within a hundredth of the whole, for which limit bands are enough.
std::int64_t leastwork(const worksums& w, int h, int limit, std::vector<int>& edges) {
  std::int64_t lo = 0;
  std::int64_t hi = w.band(0, h);
  const std::int64_t enough = std::max<std::int64_t>(hi / 100, 1);
  while (hi - lo > enough) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (greedy(w, h, mid, limit, edges))
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

// A banded stroke: what every band needs.
struct strokejob {
  std::vector<scratch>& scratches;  // one per participant
  platform::bitmap& bm;             // the bitmap stroked into
  std::span<const stroke> strokes;  // the request's polylines
  const std::vector<int>& edges;    // the bands' first rows, then the bitmap's height
};

void strokeonband(void* context, int band, int participant) {
  const strokejob& job = *static_cast<const strokejob*>(context);
  scratch& sc = job.scratches[static_cast<std::size_t>(participant)];
  const rowband rows{job.edges[static_cast<std::size_t>(band)],
                     job.edges[static_cast<std::size_t>(band) + 1]};
  strokeall(sc, job.bm, job.strokes, rows);
}

}  // namespace

void splitbands(std::span<const stroke> strokes, int rows, int most, bandplan& plan) {
  const int h = std::max(rows, 0);
  const std::size_t n = static_cast<std::size_t>(h) + 1;
  // Three tallies of segments by row, as differences first and then summed into running sums.
  plan.tally.assign(3 * n, 0);
  std::int64_t* covered = plan.tally.data();
  std::int64_t* started = covered + n;
  std::int64_t* ended = started + n;
  // A long request is weighed from every stride-th segment of it, each standing for stride segments.
  std::size_t segments = 0;
  for (const stroke& s : strokes) segments += s.pts.empty() ? 0 : s.pts.size() - 1;
  const std::size_t stride = std::max<std::size_t>(segments / modelsegments, 1);
  const std::int64_t weight = static_cast<std::int64_t>(stride);
  // The first segment of the next stroke to weigh, counted from its first point: where the stride that
  // began in the strokes before ends.
  std::size_t at = 1;
  for (const stroke& s : strokes) {
    const double reach = rowreach(s.linewidth);
    std::size_t i = at;
    for (; i < s.pts.size(); i += stride) {
      int r0 = 0;
      int r1 = 0;
      if (!segmentrows(s.pts[i - 1], s.pts[i], h, reach, r0, r1)) continue;
      covered[r0] += weight;
      covered[r1] -= weight;
      started[r0] += weight;
      ended[r1 - 1] += weight;
    }
    at = s.pts.size() > 1 ? i - (s.pts.size() - 1) : at;
  }
  // The differences summed into counts per row, then the counts of rows covered and those of first and
  // last rows into sums over the rows above.
  for (std::size_t r = 1; r < n; ++r) covered[r] += covered[r - 1];
  std::int64_t sum = 0;
  std::int64_t starts = 0;
  std::int64_t ends = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::int64_t c = covered[r];
    covered[r] = sum;
    sum += c;
    const std::int64_t s = started[r];
    started[r] = starts;
    starts += s;
    const std::int64_t e = ended[r];
    ended[r] = ends;
    ends += e;
  }
  const worksums w{covered, started, ended};
  if (h == 0) {
    plan.edges.assign(1, 0);
    return;
  }
  // The fewest bands that are nearly as quick as the most allowed, in halvings.
  int bands = std::max(most, 1);
  std::int64_t work = leastwork(w, h, bands, plan.edges);
  const std::int64_t quickest = work;
  while (bands > 1) {
    const int fewer = bands / 2;
    const std::int64_t more = leastwork(w, h, fewer, plan.edges);
    if (more * 10 > quickest * fewerslower) break;
    bands = fewer;
    work = more;
  }
  greedy(w, h, work, bands, plan.edges);
}

void strokesegments(std::vector<scratch>& scratches, bandplan& plan, platform::bitmap& bm,
                    std::span<const stroke> strokes) {
  std::size_t segments = 0;
  bool wide = false;
  for (const stroke& s : strokes) {
    segments += s.pts.empty() ? 0 : s.pts.size() - 1;
    wide = wide || (s.linewidth >= bandedwidth && s.pts.size() > 1);
  }
  const bool banded = segments >= bandedsegments || wide;
  const int threads = banded ? std::min(workers::size(), bm.height()) : 1;
  if (scratches.size() < static_cast<std::size_t>(threads))
    scratches.resize(static_cast<std::size_t>(threads));
  bm.flush();
  // The library learns of the pixels written here however the loop ends, an allocation failing included.
  struct dirty {
    const platform::bitmap& bm;
    ~dirty() { bm.markdirty(); }
  } marked{bm};
  if (threads <= 1) {
    strokeall(scratches.front(), bm, strokes, rowband{0, bm.height()});
    return;
  }
  splitbands(strokes, bm.height(), threads * bandsperthread, plan);
  strokejob job{scratches, bm, strokes, plan.edges};
  workers::run(static_cast<int>(plan.edges.size()) - 1, strokeonband, &job);
}

}  // namespace drawing
