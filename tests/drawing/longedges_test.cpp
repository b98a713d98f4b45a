// The long-stroke converter's edge arithmetic against plain stepping.

#include <gtest/gtest.h>

#include <random>

#include "longedges.h"

namespace {

using namespace drawing;

// The edges of the tests below: leaning by less than a grid step a row, or a sub-row, either way, and by
// more, and upright.
std::vector<longedge> someedges() {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> coordinate(0, 600 << fracbits);
  const fixed leans[] = {0, 1, -1, 3, -7, 40, -255, 256, -256, 300, 5000};
  std::vector<longedge> edges;
  for (const fixed lean : leans) {
    for (int k = 0; k < 20; ++k) {
      const fpoint a{coordinate(rng), coordinate(rng) / 4};
      const fpoint b{a.x + lean, a.y + 1 + coordinate(rng)};
      longline(edges.emplace_back(), a, b, (a.y * gridy) >> fracbits, (b.y * gridy) >> fracbits);
    }
  }
  return edges;
}

// Positions on the edge: where it stands at some rows' tops (where rows is set) or sub-rows' centres, and
// positions whose remainder, stepped by step, lands on its divisor's ends (0 and ey) after a few steps, or
// one short of them or past them, where a run's last row or sub-row ends exactly where the position moves.
std::vector<quorem> someplaces(const longedge& e, std::int64_t step, bool rows) {
  std::vector<quorem> places;
  for (int s = e.ytop; s < e.ybot; s += 1 + (e.ybot - e.ytop) / 8)
    places.push_back(rows ? rowtop(e, longx(e, s)) : longx(e, s));
  if (e.ey == 0 || step == 0) return places;
  for (const std::int64_t n : {0, 1, 2, 5, 14, 100}) {
    for (const std::int64_t off : {-1, 0, 1}) {
      for (const std::int64_t at : {std::int64_t{0}, e.ey, e.ey / 2}) {
        const std::int64_t rem = at - n * step + off;
        if (rem >= 0 && rem < e.ey) places.push_back({e.a.x, rem});
      }
    }
  }
  return places;
}

TEST(LongEdges, SteadyRowsCountTheRowsBeforeTheGridPositionMoves) {
  for (const longedge& e : someedges()) {
    for (const quorem& x : someplaces(e, e.dxdyfull.rem, true)) {
      // Stepping whole rows until the position at a row's foot is not the one at the first row's top.
      const int most = 1 << 20;
      int want = 0;
      for (quorem foot = stepped(e, x, e.dxdyfull); want < most && foot.quo == x.quo;
           foot = stepped(e, foot, e.dxdyfull))
        ++want;
      EXPECT_EQ(std::min(steadyrows(e, x), most), want)
          << "edge from " << e.a.x << " by " << e.ex << " / " << e.ey << ", x " << x.quo << " + " << x.rem;
    }
  }
}

TEST(LongEdges, SteadySubRowsCountTheSubRowsRoundedAlikeAndStepOverThem) {
  for (const longedge& e : someedges()) {
    for (const quorem& x : someplaces(e, e.dxdy.rem, false)) {
      // Stepping sub-rows until one rounds to another grid position, and n steps of them.
      const int most = 64;
      int want = 1;
      quorem next = stepped(e, x, e.dxdy);
      for (; want < most && rounded(e, next) == rounded(e, x); next = stepped(e, next, e.dxdy)) ++want;
      const int got = steadysubrows(e, x);
      EXPECT_EQ(std::min(got, most), want)
          << "edge from " << e.a.x << " by " << e.ex << " / " << e.ey << ", x " << x.quo << " + " << x.rem;
      if (e.dxdy.quo != 0) continue;
      quorem by = x;
      for (int n = 1; n <= std::min(got, most - 1) + 1; ++n) {
        by = stepped(e, by, e.dxdy);
        if (n == 1) continue;
        const quorem on = subrowson(e, x, n);
        EXPECT_TRUE(on.quo == by.quo && on.rem == by.rem) << n << " steps of the edge by " << e.ex;
      }
    }
  }
}

}  // namespace
