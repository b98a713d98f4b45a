// The dispatcher's statistics: the seconds of work between requests and inside them.

#include "dispatchfixture.h"

namespace dispatchtest {
namespace {

// The process's CPU seconds so far.
double cpuseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct usage {
  float cpu, dt, dtsys;
};

usage ru() {
  const answer a = serve([](unsigned char* b) { header(b, "ru", 0, 0); });
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.posts, 1);
  return {wire::load<float>(shmbuf, wire::ru::cpu), wire::load<float>(shmbuf, wire::ru::dt),
          wire::load<float>(shmbuf, wire::ru::dtsys)};
}

// The statistics put each second where it belongs: the work of a run-loop source between requests outside
// request handling, the requests' own inside.
TEST(Statistics, WorkBetweenRequestsAndInsideThemIsCountedApart) {
  ASSERT_EQ(serve(opener).result, 0);
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  double burned = 0;  // CPU seconds that the source's last callback took
  platform::addsource(wake[0], platform::defaultmode, [&] {
    char c;
    EXPECT_EQ(read(wake[0], &c, 1), 1);
    const double from = cpuseconds();
    volatile double sink = 0;
    while (cpuseconds() - from < 0.03) sink = sink + 1;
    burned = cpuseconds() - from;
  });
  for (int i = 0; i < 3; ++i) platform::runonce(platform::defaultmode, 0);
  const usage before = ru();
  ASSERT_EQ(write(wake[1], "x", 1), 1);
  for (int i = 0; i < 20 && burned == 0; ++i) platform::runonce(platform::defaultmode, 100);
  ASSERT_GT(burned, 0.0);
  const usage between = ru();
  EXPECT_GE(between.dtsys - before.dtsys, 0.95 * burned);
  EXPECT_LT(between.dt - before.dt, 0.005);
  EXPECT_LE(between.dt + between.dtsys, between.cpu * 1.0001f);

  // Strokes served back to back, with no turn of the loop between them, are request time but for the few
  // instructions of the test between them.
  const double from = cpuseconds();
  int drawn = 0;
  while (cpuseconds() - from < 0.03 || drawn < 3) {
    ASSERT_EQ(serve([](unsigned char* b) {
                polyline(b, 200);
                wire::store<std::int16_t>(b, wire::dr::first + wire::dr::lwidth, 40);
              }).result,
              0);
    ++drawn;
  }
  const double drawing = cpuseconds() - from;
  const usage after = ru();
  EXPECT_GE(after.dt - between.dt, 0.95 * drawing);
  EXPECT_LT(after.dtsys - between.dtsys, 0.005);
  EXPECT_GE(after.cpu - between.cpu, 0.95 * drawing);
  platform::removesource(wake[0]);
  close(wake[0]);
  close(wake[1]);
  ASSERT_EQ(serve([](unsigned char* b) { header(b, "de", 0, 0); }).result, 0);
}

}  // namespace
}  // namespace dispatchtest
