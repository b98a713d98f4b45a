// Bands handed on in part while they are stroked: a thread that has run out of work takes the lower rows of
// the band with the most left, from the segment its owner has come to.
//
// The split weighs a request's rows before any is stroked, and a thread that the machine's other work slows
// or keeps from its processor for a while makes its band the request's last. Every pixel takes the request's
// segments in order, and the rows of a band are independent of each other, so a band's owner may stop
// stroking some of its rows at any segment and leave them from that segment on to another thread: each
// pixel still takes every segment once, in order, from one thread at a time.
//
// A share's state goes from idle to asked when a taker asks for part of it; the owner, which looks at it
// between runs of segments, answers given, with the rows and the segment written before, or refused; the
// taker then makes it idle again. An owner that is done makes it ended, once a part given has been taken,
// and a taker that finds it so looks elsewhere.

#include <sched.h>

#include "requests.h"

namespace drawing {

namespace {

enum : int { idle, asked, given, refused, ended };

// The segments an owner strokes between two looks at its share: a few blocks of points, which a band
// passes over in a few comparisons where they miss its rows, and a few microseconds where they do not.
constexpr std::size_t runsegments = 64;

// The fewest segments left for a share to be worth taking part of: handing on costs the taker a wait for
// the owner's next look and a set-up of the segments that touch both parts' rows.
constexpr std::size_t leastleft = 256;

// Lets a sibling processor thread run while a taker waits for an owner's answer.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Answers the taker that asked for part of sh, whose owner strokes rows top to end from segment at on with
// left segments to go: the lower rows of about half its work go to the taker, end moves up to them.
void handon(const sharing& sg, bandshare& sh, int& end, segmentat at, std::size_t left) {
  int row = sh.top + 1;
  if (end - sh.top >= 2 && left >= leastleft) {
    // The first row at which the rows above have at least half the band's work.
    const std::int64_t half = bandwork(sg.sums, sh.top, end) / 2;
    while (row < end - 1 && bandwork(sg.sums, sh.top, row) < half) ++row;
  }
  if (end - sh.top < 2 || left < leastleft) {
    sh.state.store(refused, std::memory_order_release);
    return;
  }
  sh.handedrow = row;
  sh.handedend = end;
  sh.handedat = at;
  sh.handedleft = left;
  end = row;
  sh.end.store(end, std::memory_order_relaxed);
  sh.state.store(given, std::memory_order_release);
}

// Strokes share index as its owner, from its segment on, with its rows as they are left after handing on.
void own(sharing& sg, int index, scratch& sc) {
  bandshare& sh = sg.shares[index];
  // However the stroking ends, a taker waiting for an answer is told that the share has ended; one that has
  // been given part of it must first have seen that, or the part would be lost, so the owner waits for it
  // to take the part, which it does at once.
  struct closer {
    bandshare& sh;
    ~closer() {
      for (int s = sh.state.load(std::memory_order_acquire);;) {
        if (s == given) {
          relax();
          s = sh.state.load(std::memory_order_acquire);
        } else if (sh.state.compare_exchange_weak(s, ended, std::memory_order_acq_rel)) {
          return;
        }
      }
    }
  } closed{sh};
  int end = sh.end.load(std::memory_order_relaxed);
  std::size_t left = sh.left.load(std::memory_order_relaxed);
  for (std::size_t k = sh.from.stroke; k < sg.strokes.size(); ++k) {
    const stroke& s = sg.strokes[k];
    if (s.pts.size() < 2) continue;
    setsource(sc, s.pixel);
    for (std::size_t i = k == sh.from.stroke ? sh.from.point : 1; i < s.pts.size();) {
      if (sh.state.load(std::memory_order_relaxed) == asked) handon(sg, sh, end, {k, i}, left);
      const std::size_t stop = std::min(i + runsegments, s.pts.size());
      strokeband(sc, sg.bm, s.pts.subspan(i - 1, stop - i + 1), *s.ds, s.linewidth, rowband{sh.top, end},
                 s.blocks, s.first + i - 1);
      left -= stop - i;
      sh.left.store(left, std::memory_order_relaxed);
      i = stop;
    }
  }
}

// The share with the most work left that is worth asking for part of; -1 for none.
int likeliest(const sharing& sg) {
  int best = -1;
  double most = 0.0;
  const int count = std::min(sg.count.load(std::memory_order_acquire), sg.capacity);
  for (int j = 0; j < count; ++j) {
    const bandshare& sh = sg.shares[j];
    if (sh.state.load(std::memory_order_acquire) != idle) continue;
    const int end = sh.end.load(std::memory_order_relaxed);
    const std::size_t left = sh.left.load(std::memory_order_relaxed);
    if (end - sh.top < 2 || left < leastleft) continue;
    const double work = static_cast<double>(bandwork(sg.sums, sh.top, end)) * static_cast<double>(left);
    if (work > most) {
      most = work;
      best = j;
    }
  }
  return best;
}

}  // namespace

void strokerange(scratch& sc, platform::bitmap& bm, std::span<const stroke> strokes, rowband rows,
                 segmentat from, segmentat to) {
  for (std::size_t k = from.stroke; k < strokes.size() && k <= to.stroke; ++k) {
    const stroke& s = strokes[k];
    const std::size_t i0 = k == from.stroke ? from.point : 1;
    const std::size_t i1 = k == to.stroke ? std::min(to.point, s.pts.size()) : s.pts.size();
    if (i0 >= i1) continue;
    setsource(sc, s.pixel);
    strokeband(sc, bm, s.pts.subspan(i0 - 1, i1 - i0 + 1), *s.ds, s.linewidth, rows, s.blocks,
               s.first + i0 - 1);
  }
}

void beginshares(sharing& sg, const std::vector<int>& edges, std::size_t segments) {
  const int bands = static_cast<int>(edges.size()) - 1;
  // Every share is ended until a thread takes it: a band too, so that no taker asks it for part of its
  // work and waits for an owner that has not come yet; a thread that finds nothing else to take goes on to
  // take the band itself.
  for (int j = 0; j < sg.capacity; ++j) {
    bandshare& sh = sg.shares[j];
    const bool band = j < bands;
    sh.state.store(ended, std::memory_order_relaxed);
    sh.top = band ? edges[static_cast<std::size_t>(j)] : 0;
    sh.end.store(band ? edges[static_cast<std::size_t>(j) + 1] : 0, std::memory_order_relaxed);
    sh.left.store(band ? segments : 0, std::memory_order_relaxed);
    sh.from = {0, 1};
  }
  sg.count.store(std::min(bands, sg.capacity), std::memory_order_release);
}

void strokeshares(sharing& sg, int index, int p) {
  scratch& sc = sg.scratches[static_cast<std::size_t>(p)];
  if (index >= 0) {
    sg.shares[index].state.store(idle, std::memory_order_release);
    own(sg, index, sc);
  }
  // The share this thread would own once it is handed part of another: kept before it asks, so that a part
  // handed on always has a place.
  int mine = -1;
  for (;;) {
    if (mine < 0) {
      mine = sg.count.fetch_add(1, std::memory_order_acq_rel);
      if (mine >= sg.capacity) return;
    }
    const int j = likeliest(sg);
    if (j < 0) return;
    bandshare& sh = sg.shares[j];
    int state = idle;
    if (!sh.state.compare_exchange_strong(state, asked, std::memory_order_acq_rel)) continue;
    // The owner answers within a run of segments, unless it has lost its processor, perhaps to this thread.
    for (int k = 1; (state = sh.state.load(std::memory_order_acquire)) == asked; ++k) {
      if (k % 64 == 0)
        sched_yield();
      else
        relax();
    }
    // An ended share stays ended: a taker that asked it again would wait for an answer that never comes.
    if (state == refused) sh.state.compare_exchange_strong(state, idle, std::memory_order_acq_rel);
    if (state != given) continue;
    bandshare& part = sg.shares[mine];
    part.top = sh.handedrow;
    part.end.store(sh.handedend, std::memory_order_relaxed);
    part.left.store(sh.handedleft, std::memory_order_relaxed);
    part.from = sh.handedat;
    sh.state.compare_exchange_strong(state, idle, std::memory_order_acq_rel);
    part.state.store(idle, std::memory_order_release);
    own(sg, mine, sc);
    mine = -1;
  }
}

}  // namespace drawing
