// The colour ramp: the colour of each value, and the fast search against the plain one.

#include "fixture.h"

namespace rastertest {
namespace {

// ---------------------------------------------------------------------------------------------------------
// The colour ramp

struct lookupcase {
  std::string name;
  ramp entries;
  float v;
  // Byte 0 stays 0; bytes 1 to 3 are the three interpolated components times 255, rounded and cut
  // to their low eight bits.
  bytes4 want;
};

TEST_F(RasterTest, LookupFollowsTheRampArithmetic) {
  const ramp bw = {{0, 0, 0, 0}, {1, 1, 1, 1}};
  const ramp one = {{3, 0.25f, 0.5f, 0.75f}};
  const ramp three = {{0, 0, 0, 0}, {2, 0.25f, 0.5f, 0.75f}, {4, 1, 1, 1}};
  // With equal values there is no width to divide by, so v = 4 uses 4 - 5 = -1 as the fraction:
  // 0.25 - 0.5 = -0.25 gives -63.75, rounds to -64 and wraps to 192.
  const ramp fives = {{5, 0.25f, 0.5f, 0}, {5, 0.75f, 0.25f, 1}};
  // Searched in order, v = 3 falls between entries 0 and 1; a bisection would wrongly pick entries 2 and 3.
  const ramp unsorted = {{0, 0, 0, 0}, {5, 1, 1, 1}, {2, 0, 0, 0}, {10, 1, 1, 1}};
  const std::vector<lookupcase> cases = {
      {"half rounds to the even 128", bw, 0.5f, {0, 128, 128, 128}},
      {"last entry", bw, 1, {0, 255, 255, 255}},
      {"above every entry", bw, 7, {0, 255, 255, 255}},
      {"extrapolated below entry 0 wraps to 1", bw, -1, {0, 1, 1, 1}},
      {"a component of -0.01 gives 253", bw, -0.01f, {0, 253, 253, 253}},
      {"one entry below", one, -100, {0, 64, 128, 191}},
      {"one entry above", one, 1e6f, {0, 64, 128, 191}},
      {"on entry 1 of an ascending ramp", three, 2, {0, 64, 128, 191}},
      {"equal values: v 5 gives entry 0", fives, 5, {0, 64, 128, 0}},
      {"equal values: v 4 takes the undivided fraction -1", fives, 4, {0, 192, 191, 1}},
      {"exact ties round to even, down as well as up",
       {{0, 2.5f / 255.0f, 126.5f / 255.0f, 1}},
       0,
       {0, 2, 126, 255}},
      {"components beyond a long integer give 0", {{0, 1e10f, -1e10f, 0.5f}}, 0, {0, 0, 0, 128}},
      {"components that are not finite give 0", {{0, inf, nan, 1}}, 0, {0, 0, 0, 255}},
      {"an unsorted ramp is searched in order", unsorted, 3, {0, 153, 153, 153}},
      {"not a number is white", bw, nan, whitepx},
      {"infinity is white", bw, inf, whitepx},
      {"minus infinity is white", bw, -inf, whitepx},
      {"a ramp without entries gives white", {}, 0.5f, whitepx},
  };
  for (const auto& c : cases) {
    header h;
    h.entries = c.entries;
    // The lookup reads the ramp that the last accepted header loaded, so each case must send its
    // own before looking up.
    ASSERT_EQ(send(h), 0) << c.name;
    EXPECT_EQ(lookedup(c.v), c.want) << c.name;
  }
}

TEST_F(RasterTest, LookupMatchesTheLinearSearchOnLongRamps) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> unit(0, 1);
  for (int trial = 0; trial < 10; ++trial) {
    // Trials 0 and 8 use 256 entries, the longest ramp a header may carry; the others draw a
    // length from 1 to 256.
    ramp r(trial == 0 || trial == 8 ? 256 : 1 + rng() % 256);
    float v = -3;
    for (auto& e : r) {
      v += trial % 2 ? unit(rng) : (rng() % 4 == 0 ? 0.0f : unit(rng));  // odd trials have no repeats
      // The first component runs from -0.1 to 1.1, so that some results leave the byte range and
      // wrap.
      e = {v, unit(rng) * 1.2f - 0.1f, unit(rng), unit(rng)};
    }
    if (trial == 7) std::swap(r[r.size() / 2].value, r[r.size() - 1].value);  // one unsorted ramp
    if (trial >= 8) {  // values crowded at the low end, spread at the top
      v = 0;
      // Entry 16 has the value 1 and entry 128 the value 255, while entry 255 lies near 62,757; v
      // ends as the largest value, which the probes below rely on.
      for (std::size_t k = 0; k < r.size(); ++k)
        r[k].value = v = std::exp2(static_cast<float>(k) / 16.0f) - 1;
    }
    header h;
    h.entries = r;
    ASSERT_EQ(send(h), 0);
    for (int k = 0; k < 4000; ++k) {
      // Three probes hit an entry's value exactly; the rest spread from -5 to v + 3, past both
      // ends of the ramp.
      const float x = k < 3 ? r[rng() % r.size()].value : unit(rng) * (v + 8) - 5;
      bytes4 want;
      reference::lookup(r.data(), static_cast<int>(r.size()), want.data(), x);
      ASSERT_EQ(lookedup(x), want) << "trial " << trial << " v " << x;
    }
  }
}

}  // namespace
}  // namespace rastertest
