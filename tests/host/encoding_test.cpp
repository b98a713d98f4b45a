// The host library against the stand-in server: requests encoded at the offsets the server reads, raster
// chunking, reply decoding, and requests that the buffer cannot hold.

#include "libfixture.h"

namespace libtest {
namespace {

TEST_F(StandIn, PolylineAndPolygonRecordsLieWhereTheServerReadsThem) {
  start();
  const std::vector<float> x3{0.1f, 0.2f, 0.3f}, y3{0.4f, 0.5f, 0.6f};
  const std::vector<float> x5{1, 2, 3, 4, 5}, y5{6, 7, 8, 9, 10};
  const hx5host::polyline lines[] = {{2, 3, 4, x3, y3}, {5, 6, 7, x5, y5}};
  // A value that a served request does not give here, so the 0 expected below must have come from
  // the reply.
  std::int32_t result = -7;
  ASSERT_TRUE(s.dr(lines, result));
  EXPECT_EQ(result, 0);
  const unsigned char* b = s.buffer();
  EXPECT_EQ(i16(b, 6), 2);
  // The first record spans bytes 8-39, the second 40-87.
  EXPECT_EQ(i16(b, 8), 3);
  // A record opens with four 16-bit fields, the point count first, so its planes start 8 bytes in:
  // x at 16 and, after 3 floats of 4 bytes, y at 28.
  EXPECT_EQ(i16(b, 10), 2);
  EXPECT_EQ(i16(b, 12), 3);
  EXPECT_EQ(i16(b, 14), 4);
  EXPECT_EQ(f32(b, 16), 0.1f);
  EXPECT_EQ(f32(b, 24), 0.3f);
  EXPECT_EQ(f32(b, 28), 0.4f);
  EXPECT_EQ(f32(b, 36), 0.6f);
  // The second record follows without a gap, at 8 + 8 + 2 * 4 * 3 = 40. With 5 points its y plane
  // starts at 48 + 20 = 68.
  EXPECT_EQ(i16(b, 40), 5);
  EXPECT_EQ(i16(b, 42), 5);
  EXPECT_EQ(i16(b, 44), 6);
  EXPECT_EQ(i16(b, 46), 7);
  EXPECT_EQ(f32(b, 48), 1.0f);
  EXPECT_EQ(f32(b, 64), 5.0f);
  EXPECT_EQ(f32(b, 68), 6.0f);
  EXPECT_EQ(f32(b, 84), 10.0f);

  // A polygon of 4 corners: lcolor at 8-9, npts at 10-11, x plane 12-27, y plane 28-43.
  const std::vector<float> x4{0.1f, 0.2f, 0.3f, 0.4f}, y4{0.5f, 0.6f, 0.7f, 0.8f};
  const hx5host::polygon shapes[] = {{9, x4, y4}};
  ASSERT_TRUE(s.fi(shapes, result));
  EXPECT_EQ(i16(b, 6), 1);
  EXPECT_EQ(i16(b, 8), 9);
  EXPECT_EQ(i16(b, 10), 4);
  EXPECT_EQ(f32(b, 12), 0.1f);
  EXPECT_EQ(f32(b, 24), 0.4f);
  EXPECT_EQ(f32(b, 28), 0.5f);
  EXPECT_EQ(f32(b, 40), 0.8f);

  // st: the colours as three planes.
  const std::vector<float> red{0.1f, 0.2f}, green{0.3f, 0.4f}, blue{0.5f, 0.6f};
  ASSERT_TRUE(s.st(2, 3, 1, red, green, blue, result));
  EXPECT_EQ(i16(b, 8), 2);
  EXPECT_EQ(i16(b, 10), 3);
  EXPECT_EQ(i16(b, 12), 1);
  // No argument gives the number of colours; it is taken from the length of the planes. Each plane
  // of 2 floats takes 8 bytes, so green starts at 24 and blue at 32.
  EXPECT_EQ(i16(b, 14), 2);
  EXPECT_EQ(f32(b, 16), 0.1f);
  EXPECT_EQ(f32(b, 20), 0.2f);
  EXPECT_EQ(f32(b, 24), 0.3f);
  EXPECT_EQ(f32(b, 32), 0.5f);
  EXPECT_EQ(f32(b, 36), 0.6f);

  ASSERT_TRUE(s.cr(3, {0.1f, 0.2f, 0.3f, 0.4f}, result));
  EXPECT_EQ(i16(b, 4), 3);
  EXPECT_EQ(f32(b, 8), 0.1f);
  EXPECT_EQ(f32(b, 20), 0.4f);
  EXPECT_EQ(log(), "dr 0 2\nfi 0 1\nst 0 0\ncr 3 0\n");
}

TEST_F(StandIn, RasterGoesAsAHeaderAndChunksThatFillTheBuffer) {
  // 64 bytes hold the 56-byte header without ramp, and chunks of (64 - 8) / 4 = 14 values.
  start(64);
  // Each value equals its index, so the first and last value logged for a chunk show which cells
  // it carried: 14 from 0 to 13, then the remaining 11 from 14 to 24.
  std::vector<float> values(25);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  hx5host::rasterheader h;
  h.iw = 5;
  h.ih = 5;
  h.plot = {0.1f, 0.2f, 0.9f, 0.5f};
  h.data = {-1, -2, 1, 2};
  std::int32_t result = -7;
  ASSERT_TRUE(s.raster(2, h, values, result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log(), "rh 2 5x5 plot 0.1 0.2 0.9 0.5 data -1 -2 1 2 ramp\nrd 2 14 0 13\nrd 2 11 14 24\n");

  // A chunk answered with a non-zero result ends the image there.
  unlink(logpath.c_str());
  // A second session writes to the path just unlinked, so the log read below holds its requests
  // alone.
  hx5host::session again;
  hx5host::options o;
  o.server = beside("host_standin");
  o.size = 64;
  o.stderrpath = logpath;
  ASSERT_TRUE(again.start(o));
  // The call itself succeeds, since the exchange worked; the server's refusal arrives in result.
  // The 11 values left over are never sent.
  ASSERT_TRUE(again.raster(9, h, values, result));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(log(), "rh 9 5x5 plot 0.1 0.2 0.9 0.5 data -1 -2 1 2 ramp\nrd 9 14 0 13\n");
}

TEST_F(StandIn, RasterHeaderCarriesTheRamp) {
  start(4096);
  const hx5host::rampentry ramp[] = {{0, 1, 0, 0}, {1, 0, 0, 1}};
  hx5host::rasterheader h;
  h.iw = 2;
  h.ih = 1;
  h.plot = {0.1f, 0.2f, 0.3f, 0.4f};
  h.data = {0.5f, 0.6f, 0.7f, 0.8f};
  h.ramp = ramp;
  // Both values fit in one chunk, so a single rd follows the header.
  const float values[] = {0.25f, 0.75f};
  std::int32_t result = -7;
  ASSERT_TRUE(s.raster(1, h, values, result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log(),
            "rh 1 2x1 plot 0.1 0.2 0.3 0.4 data 0.5 0.6 0.7 0.8 ramp 0:1,0,0 1:0,0,1\nrd 1 2 0.25 0.75\n");
}

TEST_F(StandIn, CursorAndMetricRepliesAreDecoded) {
  start();
  unsigned char* b = s.buffer();
  // Fills the reply area with a pattern, so that decoded fields cannot pass on zeros left in the
  // buffer.
  std::memset(b, 0x77, 32);
  hx5host::keyanswer k;
  ASSERT_TRUE(s.cc(5, 0.125f, 0.375f, k));
  EXPECT_EQ(k.result, 0);
  EXPECT_EQ(k.xpos, 0.25f);
  EXPECT_EQ(k.ypos, 0.75f);
  EXPECT_EQ(k.key, 'q');
  // The request's anchor y is still in place: only the key byte overwrote byte 12.
  EXPECT_EQ(f32(b, 16), 0.375f);
  hx5host::textanswer t;
  ASSERT_TRUE(s.ct(0, 0, 0, t));
  EXPECT_EQ(t.text, "typed");
  EXPECT_EQ(t.xpos, 0.5f);
  EXPECT_EQ(t.ypos, 0.125f);
  hx5host::displaymetrics m;
  ASSERT_TRUE(s.gd(m));
  EXPECT_EQ(m.width, 1234.0f);
  EXPECT_EQ(m.aspect, 0.5f);
  hx5host::windowaspect w;
  ASSERT_TRUE(s.gr(2, w));
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.aspect, 0.75f);
  // The aspect is preset because a refused gr must leave it alone: only result changes, to -1,
  // while the call still reports success.
  hx5host::windowaspect bad{0, 42.0f};
  ASSERT_TRUE(s.gr(5, bad));
  EXPECT_EQ(bad.result, -1);
  EXPECT_EQ(bad.aspect, 42.0f);
  EXPECT_EQ(log(), "cc 0 0\nct 0 0\ngd 0 0\ngr 2 0\ngr 5 0\n");
}

TEST_F(StandIn, RequestsTheBufferCannotHoldAreNotSent) {
  start(256);
  std::int32_t result = 0;
  const std::vector<float> x40(40), y40(40), y39(39);
  const hx5host::polyline toolong[] = {{1, 1, 1, x40, y40}};
  hx5host::status st = s.dr(toolong, result);
  EXPECT_EQ(st.code, errc::argument);
  // 8 bytes of request header, 8 of record fields and 2 * 4 * 40 = 320 of coordinates make 336.
  EXPECT_EQ(st.message, "'dr' needs 336 bytes, the buffer holds 256");
  const hx5host::polyline uneven[] = {{1, 1, 1, x40, y39}};
  EXPECT_EQ(s.dr(uneven, result).code, errc::argument);
  const hx5host::polygon big[] = {{1, x40, y40}};
  EXPECT_EQ(s.fi(big, result).code, errc::argument);
  EXPECT_EQ(s.st(1, 1, 1, x40, y40, y39, result).code, errc::argument);
  // Planes of equal length this time, but 16 + 3 * 160 = 496 bytes exceed the 256.
  EXPECT_EQ(s.st(1, 1, 1, x40, x40, x40, result).code, errc::argument);
  const std::vector<hx5host::rampentry> ramp(20);
  hx5host::rasterheader h;
  h.iw = 2;
  h.ih = 2;
  h.ramp = ramp;
  EXPECT_EQ(s.raster(0, h, x40, result).code, errc::argument);  // 40 values for 4 cells
  // The 4 values now match the 2x2 cells, which leaves the 20-entry ramp as the reason for
  // refusal.
  EXPECT_EQ(s.raster(0, h, std::span<const float>(x40).first(4), result).code, errc::argument);  // ramp
  // Nothing reached the server, not even an rh ahead of a refused raster.
  EXPECT_EQ(log(), "");
  hx5host::usage u;
  // A refusal leaves the session usable: the next request that fits is served.
  EXPECT_TRUE(s.ru(u));
  EXPECT_EQ(log(), "ru 0 0\n");
}

}  // namespace
}  // namespace libtest
