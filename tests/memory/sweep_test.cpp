// The server under a sweep of address-space limits, from the smallest under which it starts to one under
// which every request succeeds: at every limit each kind of request is made, and whatever storage cannot be
// had, the server answers every request, never aborts or dies by a signal, writes only its own diagnostic
// lines, and ends with status 0 on SIGTERM. The limit is set in the server's own process before it runs, by
// the aslimit program beside it, so that start-up and every allocation after it live under the limit.

#include "fixture.h"

#include <map>

namespace memorytest {
namespace {

// Every kind of request, in an order that gives each something to work on: a huge window and a normal one,
// drawing into both, a raster image, the cursor operation with its rubber band, the queries and the closes.
void playall(step& t) {
  hx5host::session& s = t.session();
  const float red[] = {1.0f, 0.0f, 0.8f};
  const float green[] = {1.0f, 0.0f, 0.1f};
  const float blue[] = {1.0f, 0.0f, 0.1f};
  const float lx[] = {0.05f, 0.3f, 0.5f, 0.95f};
  const float ly[] = {0.05f, 0.5f, 0.1f, 0.55f};
  const hx5host::polyline lines[] = {{3, 2, 2, lx, ly}, {1, 1, 1, lx, ly}, {40, 4, 2, lx, ly}};
  const float px[] = {0.1f, 0.4f, 0.25f};
  const float py[] = {0.1f, 0.1f, 0.4f};
  const hx5host::polygon shapes[] = {{2, px, py}, {1, lx, ly}};
  hx5host::rasterheader header;
  header.iw = 60;
  header.ih = 40;
  header.plot = {0.1f, 0.1f, 0.7f, 0.5f};
  header.data = {0.1f, 0.1f, 0.7f, 0.5f};
  const hx5host::rampentry ramp[] = {{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 0.0f, 0.0f}};
  header.ramp = ramp;
  std::vector<float> values(static_cast<std::size_t>(header.iw * header.ih));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97) / 96.0f;

  // Thick marks where each window shows on the screen, clear of the other window: the huge one's along its
  // bottom edge, 5120 pixels to a plot unit; the normal one's near its bottom, 640 pixels to a unit.
  const float hugex[] = {0.15f, 0.22f};
  const float hugey[] = {100.0f / 5120, 100.0f / 5120};
  const hx5host::polyline hugemark[] = {{9, 1, 1, hugex, hugey}};
  const float markx[] = {0.1f, 0.5f};
  const float marky[] = {0.05f, 0.05f};
  const hx5host::polyline mark[] = {{9, 1, 1, markx, marky}};

  t.request("cr huge", [&](std::int32_t& r) { return s.cr(0, {0.0f, 0.0f, 4.0f, 3.0f}, r); });
  t.request("fl huge", [&](std::int32_t& r) { return s.fl(r); });
  t.request("dr huge", [&](std::int32_t& r) { return s.dr(lines, r); });
  t.request("dr huge", [&](std::int32_t& r) { return s.dr(hugemark, r); });
  t.request("fl huge", [&](std::int32_t& r) { return s.fl(r); });
  t.request("cr", [&](std::int32_t& r) { return s.cr(1, {0.1f, 0.1f, 0.6f, 0.4f}, r); });
  t.request("st", [&](std::int32_t& r) { return s.st(1, 2, 2, red, green, blue, r); });
  t.request("er", [&](std::int32_t& r) { return s.er(1, r); });
  t.request("dr", [&](std::int32_t& r) { return s.dr(lines, r); });
  t.request("fi", [&](std::int32_t& r) { return s.fi(shapes, r); });
  t.request("rh+rd", [&](std::int32_t& r) { return s.raster(1, header, values, r); });
  t.request("dr", [&](std::int32_t& r) { return s.dr(mark, r); });
  t.request("fl", [&](std::int32_t& r) { return s.fl(r); });
  t.request("gd", [&](std::int32_t& r) {
    hx5host::displaymetrics m;
    const hx5host::status st = s.gd(m);
    r = m.result;
    return st;
  });
  t.request("gr", [&](std::int32_t& r) {
    hx5host::windowaspect a;
    const hx5host::status st = s.gr(1, a);
    r = a.result;
    return st;
  });
  t.request("ru", [&](std::int32_t& r) {
    hx5host::usage u;
    const hx5host::status st = s.ru(u);
    r = u.result;
    return st;
  });
  t.shows("huge window shown", 0, 1000, 100, 1000, 300);
  t.shows("window shown", 1, 200, 32, 600, 32);
  t.cursor("cc", wire::op::cc, XK_a);
  t.cursor("ct", wire::op::ct, XK_Return);
  // Back to the huge window: drawing and a raster image into it, shown, then both windows closed.
  t.request("cr huge again", [&](std::int32_t& r) { return s.cr(0, {0.0f, 0.0f, 4.0f, 3.0f}, r); });
  t.request("er huge", [&](std::int32_t& r) { return s.er(0, r); });
  t.request("fi huge", [&](std::int32_t& r) { return s.fi(shapes, r); });
  t.request("rh+rd huge", [&](std::int32_t& r) { return s.raster(0, header, values, r); });
  t.request("fl huge", [&](std::int32_t& r) { return s.fl(r); });
  t.cursor("cc huge", wire::op::cc, XK_a);
  t.request("de huge", [&](std::int32_t& r) { return s.de(0, r); });
  t.request("de", [&](std::int32_t& r) { return s.de(1, r); });
  t.request("ru", [&](std::int32_t& r) {
    hx5host::usage u;
    const hx5host::status st = s.ru(u);
    r = u.result;
    return st;
  });
}

TEST(AddressSpaceSweep, EveryRequestIsAnsweredAndTheServerEndsCleanlyUnderEveryLimit) {
  if (testsupport::sanitized)
    GTEST_SKIP()
        << "the address sanitizer's shadow memory needs terabytes of address space, so no limit that "
           "the sweep sets can hold it";
  // Limits below this cannot even load the server's libraries; the sweep climbs from there to the first limit
  // under which every request succeeds.
  const unsigned long long lowest = lowestlimit;
  const unsigned long long highest = highestlimit;
  unsigned long long first = 0;                        // the smallest limit under which the server started
  unsigned long long fit = 0;                          // the first limit under which every request answered 0
  std::map<std::string, unsigned long long> smallest;  // per kind, the smallest limit where it answered 0
  std::vector<std::string> order;                      // the kinds in the order they were first made
  std::map<std::string, std::pair<unsigned long long, unsigned long long>>
      lines;  // failure lines, limits seen
  // Steps of a megabyte up to the start-up's need, a quarter for two megabytes above it, where the smallest
  // allocations begin to fail, then two megabytes, and sixteen once every window's storage is far exceeded.
  const auto next = [&](unsigned long long limit) {
    if (first == 0) return limit + mib;
    if (limit < first + 2 * mib) return limit + mib / 4;
    return limit + (limit < 160 * mib ? 2 * mib : 16 * mib);
  };
  for (unsigned long long limit = lowest; limit <= highest && fit == 0; limit = next(limit)) {
    SCOPED_TRACE("address space limited to " + mibs(limit));
    step t(limit);
    if (!t.start()) {
      // Below the start-up's own needs the server cannot be had, but it must still fail in a defined way.
      EXPECT_EQ(first, 0u) << "the server started under a smaller limit but not under this one: "
                           << t.startup().message;
      EXPECT_TRUE(t.session().waitstatus() == -1 || WIFEXITED(t.session().waitstatus()))
          << t.startup().message << "\n"
          << t.log();
      continue;
    }
    if (first == 0) first = limit;
    playall(t);
    for (const std::string& line : t.failurelines()) {
      auto [at, made] = lines.try_emplace(line, limit, limit);
      if (!made) at->second.second = limit;
    }
    bool all = true;
    std::string lost;
    for (const step::result& r : t.results()) {
      if (r.what == outcome::lost) lost += "  " + r.name + ": " + r.message + "\n";
      if (r.what != outcome::done) all = false;
      if (std::find(order.begin(), order.end(), r.name) == order.end()) order.push_back(r.name);
      // The limits climb, so the first success of a kind is its smallest.
      if (r.what == outcome::done) smallest.try_emplace(r.name, limit);
    }
    EXPECT_TRUE(lost.empty()) << "requests not answered:\n" << lost << "the server wrote:\n" << t.log();
    EXPECT_TRUE(t.alive()) << t.log();
    EXPECT_TRUE(t.stop()) << "wait status " << t.waitstatus() << "\n" << t.log();
    for (const std::string& line : t.foreignlines())
      ADD_FAILURE() << "not a diagnostic of the server: " << line;
    if (all) fit = limit;
    if (testing::Test::HasFailure()) break;
  }
  ASSERT_NE(first, 0u) << "the server never started";
  EXPECT_NE(fit, 0u) << "no limit up to " << mibs(highest) << " let every request succeed";

  std::string table =
      "smallest limit at which each request kind succeeded (start-up from " + mibs(first) + "):\n";
  for (const std::string& name : order)
    table += "  " + name + ": " + (smallest.contains(name) ? mibs(smallest.at(name)) : std::string("never")) +
             "\n";
  table += "every request succeeded from " + mibs(fit) + "\n";
  table += "lines of failure written, and the limits under which they were seen:\n";
  for (const auto& [line, seen] : lines)
    table += "  " + mibs(seen.first) + " to " + mibs(seen.second) + ": " + line + "\n";
  std::printf("%s", table.c_str());
  RecordProperty("smallest", table);
}

}  // namespace
}  // namespace memorytest
