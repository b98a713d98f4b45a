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

// The running sums that give the work of any band in constant time, one per row from 0 to h: in each, rows
// covered by segments above row t (summed over segments), segments whose first row lies above row t and
// segments whose last row lies above row t.
struct worksums {
  const rowtally* sums;
  // The work of the band of rows from t to one before e.
  std::int64_t band(int t, int e) const { return bandwork(sums, t, e); }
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

std::int64_t leastwork(const worksums& w, int h, int limit, std::vector<int>& edges) {
  const std::int64_t whole = w.band(0, h);
  const std::int64_t enough = std::max<std::int64_t>(whole / 100, 1);
  // The bands' work adds up to the whole at least, so less than an equal share is never enough; twice that
  // nearly always is, which leaves a few steps of the bisection instead of seven.
  std::int64_t lo = std::max<std::int64_t>((whole - 1) / limit, 0);
  std::int64_t hi = whole;
  if (const std::int64_t twice = 2 * (lo + 1); twice < hi && greedy(w, h, twice, limit, edges)) hi = twice;
  while (hi - lo > enough) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (greedy(w, h, mid, limit, edges))
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

// Weighs every segment of the request into plan.tally, for a bitmap of the given number of rows.
void weighall(std::span<const stroke> strokes, int rows, bandplan& plan) {
  const int h = std::max(rows, 0);
  plan.tally.assign(static_cast<std::size_t>(h) + 1, rowtally{});
  std::size_t segments = 0;
  for (const stroke& s : strokes) segments += s.pts.empty() ? 0 : s.pts.size() - 1;
  const std::size_t stride = weighstride(segments);
  tallyrows t{plan.tally.data(), 0, h};
  std::size_t base = 0;
  for (const stroke& s : strokes) {
    weighsegments(s.pts, 1, s.pts.size(), base, stride, s.linewidth, h, t);
    base += s.pts.empty() ? 0 : s.pts.size() - 1;
  }
}

// Sums the weighed segments of plan.tally into running sums over the rows above, in place.
void sumweights(int rows, bandplan& plan) {
  const std::size_t n = static_cast<std::size_t>(std::max(rows, 0)) + 1;
  rowtally* sums = plan.tally.data();
  // The differences summed into counts per row, then the counts of rows covered and those of first and
  // last rows into sums over the rows above.
  for (std::size_t r = 1; r < n; ++r) sums[r].covered += sums[r - 1].covered;
  rowtally total{};
  for (std::size_t r = 0; r < n; ++r) {
    const rowtally c = sums[r];
    sums[r] = total;
    total = {total.covered + c.covered, total.started + c.started, total.ended + c.ended};
  }
}

// Chooses at most most bands from the running sums of plan.tally into plan.edges.
void choosebands(int rows, int most, bandplan& plan) {
  const int h = std::max(rows, 0);
  const worksums w{plan.tally.data()};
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

std::int64_t bandwork(const rowtally* sums, int t, int e) {
  return segmentweight * (sums[e].started - sums[t].ended) + rowweight * (sums[e].covered - sums[t].covered);
}

bool banded(std::span<const stroke> strokes) {
  std::size_t segments = 0;
  bool wide = false;
  for (const stroke& s : strokes) {
    segments += s.pts.empty() ? 0 : s.pts.size() - 1;
    wide = wide || (s.linewidth >= bandedwidth && s.pts.size() > 1);
  }
  return segments >= bandedsegments || wide;
}

std::size_t weighstride(std::size_t segments) {
  return std::max<std::size_t>(segments / modelsegments, 1);
}

void weighsegments(std::span<const point> pts, std::size_t from, std::size_t to, std::size_t base,
                   std::size_t stride, double linewidth, int h, tallyrows& t) {
  const double reach = rowreach(linewidth);
  const std::int64_t weight = static_cast<std::int64_t>(stride);
  // The first segment weighed: the one ending at pts[i] is the request's segment base + i - 1.
  std::size_t i = std::max<std::size_t>(from, 1);
  i += (stride - (base + i - 1) % stride) % stride;
  for (; i < to; i += stride) {
    int r0 = 0;
    int r1 = 0;
    if (!segmentrows(pts[i - 1], pts[i], h, reach, r0, r1)) continue;
    // The rows from r0 to r1 are written; those not yet made ready are cleared first.
    if (t.lo > t.hi) {
      std::fill(t.rows + r0, t.rows + r1 + 1, rowtally{});
      t.lo = r0;
      t.hi = r1;
    } else {
      if (r0 < t.lo) std::fill(t.rows + r0, t.rows + t.lo, rowtally{});
      if (r1 > t.hi) std::fill(t.rows + t.hi + 1, t.rows + r1 + 1, rowtally{});
      t.lo = std::min(t.lo, r0);
      t.hi = std::max(t.hi, r1);
    }
    t.rows[r0].covered += weight;
    t.rows[r1].covered -= weight;
    t.rows[r0].started += weight;
    t.rows[r1 - 1].ended += weight;
  }
}

void weighpart(const stroke& s, point before, std::size_t from, std::size_t to, std::size_t base,
               std::size_t stride, int h, tallyrows& t) {
  if (from > 0 && from < to) {
    const point ends[2] = {before, s.pts[from]};
    weighsegments(ends, 1, 2, base + from - 1, stride, s.linewidth, h, t);
    ++from;
  }
  weighsegments(s.pts, from, to, base, stride, s.linewidth, h, t);
}

void splitbands(std::span<const stroke> strokes, int rows, int most, bandplan& plan) {
  weighall(strokes, rows, plan);
  splitweighed(rows, most, plan);
}

void splitweighed(int rows, int most, bandplan& plan) {
  sumweights(rows, plan);
  choosebands(rows, most, plan);
}

void strokesegments(std::vector<scratch>& scratches, bandplan& plan, platform::bitmap& bm,
                    std::span<const stroke> strokes) {
  const bool weighed = plan.weighed;
  plan.weighed = false;
  const int h = bm.height();
  const int threads = banded(strokes) ? std::min(workers::size(), h) : 1;
  // Any thread of the pool may take a band, whatever the number of bands.
  const std::size_t participants = static_cast<std::size_t>(threads > 1 ? workers::size() : 1);
  if (scratches.size() < participants) scratches.resize(participants);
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
  // The split is planned while the workers come to the job, and its bands are shared among those that
  // came: one that comes later would hold up the band left for it, its whole share of the request's time.
  int present = threads;
  auto split = [&] {
    if (!weighed) weighall(strokes, h, plan);
    sumweights(h, plan);
    present = std::min(threads, workers::present());
    choosebands(h, present * bandsperthread, plan);
    return static_cast<int>(plan.edges.size()) - 1;
  };
  if (std::any_of(strokes.begin(), strokes.end(),
                  [](const stroke& s) { return s.linewidth >= bandedwidth; })) {
    strokejob job{scratches, bm, strokes, plan.edges};
    auto band = [&](int b, int participant) { strokeonband(&job, b, participant); };
    workers::run(split, band);
    return;
  }
  // Without a stroke wide enough to hide others, a band may be handed on in part as it is stroked: every
  // thread present takes a band or, where there are fewer, a part of one, and each takes parts of the
  // others once its own is done.
  const int room = 8 * threads;
  if (plan.capacity < room) {
    plan.shares = std::make_unique<bandshare[]>(static_cast<std::size_t>(room));
    plan.capacity = room;
  }
  std::size_t segments = 0;
  for (const stroke& s : strokes) segments += s.pts.size() > 1 ? s.pts.size() - 1 : 0;
  sharing sg{scratches, bm, strokes, nullptr, plan.shares.get(), plan.capacity, {0}};
  int bands = 0;
  auto shared = [&] {
    bands = split();
    sg.sums = plan.tally.data();
    beginshares(sg, plan.edges, segments);
    return std::max(bands, present);
  };
  auto band = [&](int b, int participant) { strokeshares(sg, b < bands ? b : -1, participant); };
  workers::run(shared, band);
}

}  // namespace drawing
