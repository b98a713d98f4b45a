// The long-stroke converter's edge arithmetic against plain stepping.

#include <gtest/gtest.h>

#include <random>

#include "longedges.h"

namespace {

using namespace drawing;

// The rows that steadyrows promises, counted by stepping: whole rows from x on until the edge's rounded-down
// grid position at a row's foot differs from the one at the first row's top, at most most of them.
int steppedrows(const longedge& e, quorem x, int most) {
  int rows = 0;
  for (quorem foot = stepped(e, x, e.dxdyfull); rows < most && foot.quo == x.quo;
       foot = stepped(e, foot, e.dxdyfull))
    ++rows;
  return rows;
}

// Edges leaning by less than a grid step a row either way, and by more, each from positions where the
// remainder lands on its divisor's ends after a few rows (the run's last row then ends exactly where the
// grid position moves, or one remainder short of it or past it), and from random ones.
TEST(LongEdges, SteadyRowsCountTheRowsBeforeTheGridPositionMoves) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> coordinate(0, 600 << fracbits);
  const fixed leans[] = {0, 1, -1, 3, -7, 40, -255, 256, -256, 300, 5000};
  for (const fixed lean : leans) {
    for (int k = 0; k < 20; ++k) {
      const fpoint a{coordinate(rng), coordinate(rng) / 4};
      const fpoint b{a.x + lean, a.y + 1 + coordinate(rng)};
      const int ytop = (a.y * gridy) >> fracbits;
      const int ybot = (b.y * gridy) >> fracbits;
      const longedge e = longline(a, b, ytop, ybot);
      const int most = 1 << 20;
      std::vector<quorem> starts;
      for (int s = ytop; s < ybot; s += 1 + (ybot - ytop) / 8) starts.push_back(rowtop(e, longx(e, s)));
      const std::int64_t d = e.dxdyfull.rem;
      if (e.ey != 0 && d != 0) {
        for (const std::int64_t rows : {0, 1, 2, 5, 100}) {
          for (const std::int64_t off : {-1, 0, 1}) {
            const std::int64_t rem = (d > 0 ? e.ey - rows * d : -rows * d) + off;
            if (rem >= 0 && rem < e.ey) starts.push_back({a.x, rem});
          }
        }
      }
      for (const quorem& x : starts) {
        const int want = steppedrows(e, x, most);
        EXPECT_EQ(std::min(steadyrows(e, x), most), want)
            << "lean " << lean << ", x " << x.quo << " + " << x.rem << " / " << e.ey;
      }
    }
  }
}

}  // namespace
