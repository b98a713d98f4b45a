// Requests that reach past the end of the transmit buffer, or into pages that the host truncated away.

#include "serverfixture.h"

namespace hosttest {
namespace {

TEST(HostLink, TruncatedBufferRefusesTheRequestAndTheServerLives) {
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log)));
  const int fd = shm_open(s.name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // 1000 colours: the planes run on past the first page, which is all that the truncation leaves. The host
  // writes them before it truncates, as the pages past the end would fault for it too.
  unsigned char* b = s.buffer();
  b[0] = 's';
  b[1] = 't';
  wire::store<std::int16_t>(b, wire::st::ncol, 1000);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_TRUE(s.exchange());
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), -1);
  EXPECT_EQ(log.fresh(), "hx5:Transmit buffer truncated to 4096 of 65536 bytes, request refused\n");
  // Once the host restores the size, requests are served again.
  ASSERT_EQ(ftruncate(fd, 65536), 0);
  close(fd);
  const std::vector<float> plane(1000, 0.5f);
  std::int32_t r = 7;
  ASSERT_TRUE(s.st(1, 1, 0, plane, plane, plane, r));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(log.fresh(), "");
  EXPECT_TRUE(s.stop());
  EXPECT_EQ(exitcode(s.waitstatus()), 0);
}

TEST(HostLink, ReplyPastTheBufferEndIsRefused) {
  // A 12-byte buffer holds the header but not the 16-byte reply of ru.
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log, 12)));
  unsigned char* b = s.buffer();
  b[0] = 'r';
  b[1] = 'u';
  ASSERT_TRUE(s.exchange());
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), -1);
  EXPECT_EQ(log.fresh(),
            "hx5:ru: request of 16 bytes runs past the end of the 12-byte transmit buffer, refused\n");
  // The library refuses to encode it in the first place.
  hx5host::usage u;
  EXPECT_EQ(s.ru(u).code, errc::argument);
}

// Requests whose lists reach past the end of a 4096-byte buffer, written raw.
struct listcase {
  const char* label;
  void (*fill)(unsigned char* b);  // writes the request
};

void put16(unsigned char* b, std::size_t off, int v) {
  wire::store<std::int16_t>(b, off, static_cast<std::int16_t>(v));
}

const listcase listcases[] = {
    {"dr, one record of 32767 points",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 1);
       put16(b, wire::dr::first + wire::dr::npts, 32767);
     }},
    {"dr, a second record past the end",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 2);
       // The first record (bytes 8-2415) fits; the second would end at byte 4824.
       put16(b, wire::dr::first + wire::dr::npts, 300);
       put16(b, wire::dr::first + wire::dr::record(300) + wire::dr::npts, 300);
     }},
    {"dr, records counted past the end", [](unsigned char* b) { put16(b, wire::hdr::count, 32767); }},
    {"dr, a negative point count",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 1);
       put16(b, wire::dr::first + wire::dr::npts, -5);
     }},
    {"fi, one record of 1000 corners",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 1);
       put16(b, wire::fi::first + wire::fi::npts, 1000);
     }},
    {"fi, a negative corner count",
     [](unsigned char* b) {
       put16(b, wire::hdr::count, 1);
       put16(b, wire::fi::first + wire::fi::npts, -1);
     }},
    {"st, 1000 colours", [](unsigned char* b) { put16(b, wire::st::ncol, 1000); }},
    {"rh, a ramp of 256 entries",
     [](unsigned char* b) { wire::store<std::int32_t>(b, wire::rh::ntab, 256); }},
    {"rd, 2000 values", [](unsigned char* b) { put16(b, wire::hdr::count, 2000); }},
    {"rd, a negative count", [](unsigned char* b) { put16(b, wire::hdr::count, -3); }},
};

void PrintTo(const listcase& c, std::ostream* os) {
  *os << c.label;
}

// A test name made of the label's letters and digits.
std::string casename(const testing::TestParamInfo<listcase>& i) {
  std::string n;
  for (const char* p = i.param.label; *p != '\0'; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
  return n;
}

class ListPastTheEnd : public testing::TestWithParam<listcase> {};

TEST_P(ListPastTheEnd, IsRefusedWhole) {
  const listcase& c = GetParam();
  logfile log;
  hx5host::session s;
  ASSERT_TRUE(s.start(logged(log, 4096)));
  unsigned char* b = s.buffer();
  std::memset(b, 0, s.size());
  b[0] = static_cast<unsigned char>(c.label[0]);
  b[1] = static_cast<unsigned char>(c.label[1]);
  c.fill(b);
  ASSERT_TRUE(s.exchange());
  const std::string line = log.fresh();
  EXPECT_EQ(wire::load<std::int32_t>(b, wire::hdr::result), -1);
  // One line that names the request and says that it was refused.
  EXPECT_EQ(line.rfind(std::string("hx5:") + c.label[0] + c.label[1] + ":", 0), 0u) << line;
  EXPECT_NE(line.find("refused\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  EXPECT_EQ(u.result, 0);
}

INSTANTIATE_TEST_SUITE_P(HostLink, ListPastTheEnd, testing::ValuesIn(listcases), casename);

}  // namespace
}  // namespace hosttest
