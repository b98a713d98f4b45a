// The host library against the stand-in server: encoding at the right offsets, raster chunking, reply
// decoding, start-up failures, a silent or dying server, and the C face.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hx5/wire.h"
#include "hx5host.h"
#include "hx5host.hpp"

extern "C" int cface_session(const char* server, char* message, std::size_t capacity);

namespace {

namespace wire = hx5::wire;
using hx5host::errc;

// Shared by the whole process so that two paths made for the same purpose still differ. The
// process id in the name keeps parallel runs apart.
int counter = 0;

// Only builds a name and creates nothing; whoever uses the path must also unlink it.
std::string tmppath(const char* what) {
  return "/tmp/hx5-library-test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(counter++);
}

std::string beside(const char* program) {
  std::string p = hx5host::defaultserver();
  return p.substr(0, p.rfind('/') + 1) + program;
}

// A missing file reads as an empty string, so a comparison with "" cannot tell an empty log from
// one that was never made.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when either the semaphore or the shared memory object is still there, so EXPECT_FALSE on it
// demands that both are gone. The open flags lack O_CREAT, so looking never creates the name, and
// whatever was opened is closed again.
bool exists(const std::string& name) {
  sem_t* s = sem_open(name.c_str(), 0);
  if (s != SEM_FAILED) sem_close(s);
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return s != SEM_FAILED || fd >= 0;
}

// A session with the stand-in server, whose request log is read back through log().
class StandIn : public testing::Test {
 protected:
  // Starts the fixture's session with its standard error going to logpath. A failed ASSERT_TRUE
  // leaves only this helper, not the test that called it, so the test body runs on with a session
  // that did not start.
  void start(std::size_t size = 4096, int requesttimeout = 10000) {
    hx5host::options o;
    o.server = beside("host_standin");
    o.size = size;
    o.stderrpath = logpath;
    o.requesttimeout = requesttimeout;
    const hx5host::status st = s.start(o);
    ASSERT_TRUE(st) << st.message;
  }
  // Runs before the fixture's members are destroyed, so the server may still have the log open.
  // Unlinking an open file is fine: the name goes now and the data when the last descriptor
  // closes.
  void TearDown() override { unlink(logpath.c_str()); }
  std::string log() const { return slurp(logpath); }

  // A new fixture object is built for each test, so each gets a log path of its own.
  const std::string logpath = tmppath("log");
  hx5host::session s;
};

float f32(const unsigned char* b, std::size_t off) {
  return wire::load<float>(b, off);
}
int i16(const unsigned char* b, std::size_t off) {
  return wire::load<std::int16_t>(b, off);
}

TEST_F(StandIn, PolylineAndPolygonRecordsLieWhereTheServerReadsThem) {
  start();
  const std::vector<float> x3{0.1f, 0.2f, 0.3f}, y3{0.4f, 0.5f, 0.6f};
  const std::vector<float> x5{1, 2, 3, 4, 5}, y5{6, 7, 8, 9, 10};
  const hx5host::polyline lines[] = {{2, 3, 4, x3, y3}, {5, 6, 7, x5, y5}};
  std::int32_t result = -7;
  ASSERT_TRUE(s.dr(lines, result));
  EXPECT_EQ(result, 0);
  const unsigned char* b = s.buffer();
  // Bytes 6-7 of the header hold the number of records, here two polylines.
  EXPECT_EQ(i16(b, 6), 2);
  // The first record spans bytes 8-39, the second 40-87.
  EXPECT_EQ(i16(b, 8), 3);
  // A polyline record is four 16-bit fields, the point count and then the three attributes,
  // followed by all x values and then all y values. With 3 points that is 8 + 3 * 4 + 3 * 4 = 32
  // bytes, so the next record starts at 8 + 32 = 40.
  EXPECT_EQ(i16(b, 10), 2);
  EXPECT_EQ(i16(b, 12), 3);
  EXPECT_EQ(i16(b, 14), 4);
  // Compared exactly, without a tolerance: the float has to arrive bit for bit.
  EXPECT_EQ(f32(b, 16), 0.1f);
  EXPECT_EQ(f32(b, 24), 0.3f);
  EXPECT_EQ(f32(b, 28), 0.4f);
  EXPECT_EQ(f32(b, 36), 0.6f);
  // The second record has 5 points and 8 + 5 * 8 = 48 bytes: x at 48-67, y at 68-87. Its last y
  // value is therefore at 84.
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
  // The number of colours, 2, which sets the plane size: 2 * 4 = 8 bytes each, so red starts at
  // 16, green at 24 and blue at 32.
  EXPECT_EQ(i16(b, 14), 2);
  EXPECT_EQ(f32(b, 16), 0.1f);
  EXPECT_EQ(f32(b, 20), 0.2f);
  EXPECT_EQ(f32(b, 24), 0.3f);
  EXPECT_EQ(f32(b, 32), 0.5f);
  EXPECT_EQ(f32(b, 36), 0.6f);

  // The window number travels in the header at byte 4, and the four floats follow the 8-byte
  // header directly, at 8, 12, 16 and 20.
  ASSERT_TRUE(s.cr(3, {0.1f, 0.2f, 0.3f, 0.4f}, result));
  EXPECT_EQ(i16(b, 4), 3);
  EXPECT_EQ(f32(b, 8), 0.1f);
  EXPECT_EQ(f32(b, 20), 0.4f);
  EXPECT_EQ(log(), "dr 0 2\nfi 0 1\nst 0 0\ncr 3 0\n");
}

TEST_F(StandIn, RasterGoesAsAHeaderAndChunksThatFillTheBuffer) {
  // 64 bytes hold the 56-byte header without ramp, and chunks of (64 - 8) / 4 = 14 values.
  start(64);
  // 25 values do not divide evenly by 14, so the second chunk is a short one of 11. As each value
  // equals its index, the first and last value in the log show which part of the image a chunk
  // carried: 0 to 13, then 14 to 24.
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
  // The first session is still running and still holds the unlinked file open. The second server's
  // log is a new file under the same name, so it contains only the second session's requests.
  hx5host::session again;
  hx5host::options o;
  o.server = beside("host_standin");
  o.size = 64;
  o.stderrpath = logpath;
  ASSERT_TRUE(again.start(o));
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
  // The header refers to the array rather than owning it, so ramp has to live until raster
  // returns. On the wire an entry is four floats, which the log prints as position:red,green,blue.
  h.ramp = ramp;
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
  // Fills the start of the buffer with non-zero bytes, so that decoding cannot succeed merely
  // because untouched memory happens to be zero.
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
  // The server copies 6 bytes, "typed" with its terminating zero, and the decoded string has to
  // end at that zero.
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
  // 8 bytes of request header, 8 of record fields and 2 * 40 * 4 = 320 of coordinates make the 336
  // bytes named in the message.
  const hx5host::polyline toolong[] = {{1, 1, 1, x40, y40}};
  hx5host::status st = s.dr(toolong, result);
  EXPECT_EQ(st.code, errc::argument);
  EXPECT_EQ(st.message, "'dr' needs 336 bytes, the buffer holds 256");
  // x and y of different lengths describe no valid polyline. This request would also be too long
  // for the buffer, and only the error code is checked, not which of the two reasons was given.
  const hx5host::polyline uneven[] = {{1, 1, 1, x40, y39}};
  EXPECT_EQ(s.dr(uneven, result).code, errc::argument);
  const hx5host::polygon big[] = {{1, x40, y40}};
  EXPECT_EQ(s.fi(big, result).code, errc::argument);
  EXPECT_EQ(s.st(1, 1, 1, x40, y40, y39, result).code, errc::argument);
  // Equal planes this time, so size alone is the reason: 3 * 40 * 4 = 480 bytes of colours exceed
  // 256.
  EXPECT_EQ(s.st(1, 1, 1, x40, x40, x40, result).code, errc::argument);
  const std::vector<hx5host::rampentry> ramp(20);
  hx5host::rasterheader h;
  h.iw = 2;
  h.ih = 2;
  h.ramp = ramp;
  EXPECT_EQ(s.raster(0, h, x40, result).code, errc::argument);  // 40 values for 4 cells
  // Four values do match the 2 x 2 cells, which leaves the ramp as the obstacle: 20 entries of 16
  // bytes are 320 bytes, more than the whole buffer even before the header.
  EXPECT_EQ(s.raster(0, h, std::span<const float>(x40).first(4), result).code, errc::argument);  // ramp
  EXPECT_EQ(log(), "");
  // A refusal happens before anything is sent, so the session stays in step and the next request
  // goes through as usual.
  hx5host::usage u;
  EXPECT_TRUE(s.ru(u));
  EXPECT_EQ(log(), "ru 0 0\n");
}

TEST_F(StandIn, ASilentServerTimesOutAndLeavesTheSessionOutOfStep) {
  // Slot 7 is logged but never answered, so the 300 ms limit is what ends the wait.
  start(4096, 300);
  hx5host::windowaspect w;
  const auto t0 = std::chrono::steady_clock::now();
  const hx5host::status st = s.gr(7, w);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(st.code, errc::timeout);
  EXPECT_EQ(st.message, "no post for the answer to 'gr' within 300 ms");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // The upper bound is generous to allow for a busy machine; it only has to show that the wait did
  // not run to some much longer limit.
  EXPECT_LT(waited, std::chrono::seconds(2));
  hx5host::usage u;
  // After a time-out a late reply could be taken for the answer to the next request, so the
  // session refuses further ones. The log holds only the gr line, which shows that ru never
  // reached the server.
  EXPECT_EQ(s.ru(u).code, errc::state);
  EXPECT_EQ(log(), "gr 7 0\n");
  EXPECT_TRUE(s.stop());
  // The silent server is still alive and handles SIGTERM by exiting with status 0, so stop
  // succeeds.
  EXPECT_EQ(WEXITSTATUS(s.waitstatus()), 0);
}

TEST_F(StandIn, AServerThatDiesDuringARequestIsNoticedAtOnce) {
  start(4096, 0);  // no time-out: only the death check ends the wait
  hx5host::windowaspect w;
  const auto t0 = std::chrono::steady_clock::now();
  // Slot 8 makes the server exit with status 3 without posting, the number that appears in the
  // message.
  const hx5host::status st = s.gr(8, w);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(st.code, errc::exited);
  EXPECT_EQ(st.message, "the server ended with exit status 3 while waiting for the answer to 'gr'");
  hx5host::usage u;
  // The error stays "exited" for later requests, unlike the "state" error that follows a time-out.
  EXPECT_EQ(s.ru(u).code, errc::exited);
  // Taken before stop, so that the check for leftovers does not depend on what the session reports
  // once it has ended.
  const std::string name = s.name();
  EXPECT_TRUE(s.stop());
  EXPECT_FALSE(exists(name));
}

TEST_F(StandIn, TheServerInheritsNoDescriptorButTheStandardOnes) {
  // A descriptor of the host that is not close-on-exec must not reach the server.
  int leak[2];
  // Plain pipe, not pipe2 with O_CLOEXEC: the descriptors have to be inheritable for the test to
  // mean anything. They are opened before start so that they exist when the server is launched.
  ASSERT_EQ(pipe(leak), 0);
  start();
  char link[64];
  // On Linux the link of a pipe descriptor names the pipe itself, so the same text under the
  // server's /proc entry would mean that it holds the same pipe, whatever its descriptor number.
  // readlink adds no terminating zero, hence the explicit length below.
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(leak[0])).c_str(), link, sizeof link - 1);
  ASSERT_GT(n, 0);
  const std::string pipename(link, static_cast<std::size_t>(n));
  const std::string dir = "/proc/" + std::to_string(s.pid()) + "/fd/";
  int found = 0;
  for (int fd = 0; fd < 64; ++fd) {
    const ssize_t m = readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1);
    // Numbers that are not open in the server have no link and are passed over.
    if (m <= 0) continue;
    ++found;
    EXPECT_NE(std::string(link, static_cast<std::size_t>(m)), pipename) << "descriptor " << fd;
  }
  // Guards against an empty pass: if the server's folder could not be read, no comparison would
  // have been made at all.
  EXPECT_GE(found, 3);
  close(leak[0]);
  close(leak[1]);
}

TEST_F(StandIn, TheNamesAreTheOwnersOnly) {
  start();
  struct stat shm {
  }, sem{};
  // On Linux with glibc, the object "/name" appears as /dev/shm/name and the semaphore "/name" as
  // /dev/shm/sem.name, which is why substr(1) drops the leading slash for the second.
  ASSERT_EQ(stat(("/dev/shm" + s.name()).c_str(), &shm), 0);
  ASSERT_EQ(stat(("/dev/shm/sem." + s.name().substr(1)).c_str(), &sem), 0);
  EXPECT_EQ(shm.st_mode & 0777, 0600u);
  EXPECT_EQ(sem.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(shm.st_size), s.size());
}

TEST_F(StandIn, AServerThatIgnoresSigtermIsKilledByStop) {
  hx5host::options o;
  o.server = beside("host_standin");
  o.stderrpath = logpath;
  // How long stop waits after SIGTERM before it resorts to SIGKILL. It is set on local options
  // because the fixture's start has no parameter for it.
  o.stoptimeout = 200;
  ASSERT_TRUE(s.start(o));
  hx5host::windowaspect w;
  // Slot 6 makes the server ignore SIGTERM from here on. The request has to complete before stop
  // is called, or the signal could still end the server normally.
  ASSERT_TRUE(s.gr(6, w));
  const std::string name = s.name();
  const auto t0 = std::chrono::steady_clock::now();
  const hx5host::status st = s.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // A forced kill is reported as a time-out, yet the clean-up is complete: the child has been
  // waited for, its names are gone, and a second stop has nothing to do and succeeds.
  EXPECT_EQ(st.code, errc::timeout);
  EXPECT_EQ(st.message, "stop: the server did not end within 200 ms of SIGTERM and was killed");
  EXPECT_TRUE(WIFSIGNALED(s.waitstatus()));
  EXPECT_EQ(WTERMSIG(s.waitstatus()), SIGKILL);
  EXPECT_FALSE(exists(name));
  EXPECT_TRUE(s.stop());
}

TEST(Library, TheServersStandardErrorCanGoToADescriptor) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  hx5host::session s;
  hx5host::options o;
  o.server = beside("host_standin");
  o.stderrfd = p[1];
  ASSERT_TRUE(s.start(o));
  // The server has its own copy of the write end. With the host's copy closed, the read below
  // meets end of file instead of blocking should the server have written nothing.
  close(p[1]);
  hx5host::usage u;
  ASSERT_TRUE(s.ru(u));
  ASSERT_TRUE(s.stop());
  char text[64];
  // The server writes its line before it answers ru, so the text is already in the pipe, and it
  // stays readable after the server has ended.
  const ssize_t n = read(p[0], text, sizeof text);
  close(p[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)), "ru 0 0\n");
}

TEST(Library, StartFailuresAreReportedAndLeaveNothingBehind) {
  const std::string script = tmppath("silent");
  {
    std::ofstream out(script);
    // A server that starts but never posts that it is ready. With exec, sleep takes the place of
    // the shell, so the process the library started is the one that has to be ended, with no child
    // left over.
    out << "#!/bin/sh\nexec sleep 30\n";
  }
  chmod(script.c_str(), 0700);
  const std::string garbage = tmppath("garbage");
  {
    std::ofstream out(garbage);
    // Executable by its mode, but with neither a program header nor a "#!" line, so the system
    // refuses to run it.
    out << "\x01\x02\x03 not a program\n";
  }
  chmod(garbage.c_str(), 0700);
  const std::string plain = tmppath("plain");
  {
    std::ofstream out(plain);
    out << "no execute permission\n";
  }
  // Without an execute bit, even root may not run the file, so the case does not depend on who
  // runs the tests.
  chmod(plain.c_str(), 0600);
  struct startcase {
    std::string server;
    std::size_t size;
    errc code;
    std::string message;
  };
  const startcase cases[] = {
      {"/nonexistent/hx5", 4096, errc::spawn, "start: server program /nonexistent/hx5 not found"},
      {plain, 4096, errc::spawn, "start: server program " + plain + " is not executable (permission denied)"},
      {garbage, 4096, errc::spawn, "start: server program " + garbage + " is not an executable file"},
      {"/bin/false", 4096, errc::exited,
       "start: the server ended with exit status 1 while waiting for the server's ready post"},
      {script, 4096, errc::timeout, "start: no post for the server's ready post within 300 ms"},
      {beside("hx5"), 4, errc::argument, "start: a buffer of 4 bytes cannot hold the 8-byte request header"},
  };
  for (const startcase& c : cases) {
    SCOPED_TRACE(c.server);
    hx5host::session s;
    hx5host::options o;
    o.server = c.server;
    o.size = c.size;
    // Decides only the script that never posts; the other cases fail by themselves, and /bin/false
    // is noticed by its exit status 1.
    o.startuptimeout = 300;
    const auto t0 = std::chrono::steady_clock::now();
    const hx5host::status st = s.start(o);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
    // A start refused early may not have chosen a name yet, and then there is nothing to look for.
    if (!s.name().empty()) {
      EXPECT_FALSE(exists(s.name()));
    }
    hx5host::usage u;
    // A failed start leaves the session not running, so requests get the "state" error and not the
    // error of the start.
    EXPECT_EQ(s.ru(u).code, errc::state);
  }
  unlink(script.c_str());
  unlink(garbage.c_str());
  unlink(plain.c_str());
}

// Covers a session that was never started: typed requests and the bare exchange are refused alike,
// while stop counts as success because there is nothing to end.
TEST(Library, ASessionThatIsNotRunningRefusesRequests) {
  hx5host::session s;
  std::int32_t result = 0;
  const hx5host::status st = s.fl(result);
  EXPECT_EQ(st.code, errc::state);
  EXPECT_EQ(st.message, "'fl': the session is not running");
  EXPECT_EQ(s.exchange().code, errc::state);
  EXPECT_TRUE(s.stop());
}

TEST(Library, TheCFaceDrivesASession) {
  const std::string logpath = tmppath("clog");
  const std::string server = beside("host_standin");
  hx5host_options o;
  hx5host_defaults(&o);
  // The options hold bare pointers into server and logpath, so both strings have to outlive the
  // calls to hx5host_start.
  o.server = server.c_str();
  o.stderr_path = logpath.c_str();
  hx5host_session* h = nullptr;
  ASSERT_EQ(hx5host_start(&o, &h), HX5HOST_OK) << hx5host_error();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(hx5host_buffer(h), nullptr);
  EXPECT_EQ(hx5host_size(h), 65536u);
  const float x[] = {0.1f, 0.2f}, y[] = {0.3f, 0.4f};
  const hx5host_polyline line{1, 2, 3, 2, x, y};
  int32_t result = -7;
  EXPECT_EQ(hx5host_dr(h, 1, &line, &result), HX5HOST_OK);
  EXPECT_EQ(result, 0);
  // The x values follow the 8-byte header and the 8 bytes of record fields, so x[1] lies at 16 + 4
  // = 20.
  EXPECT_EQ(f32(hx5host_buffer(h), 20), 0.2f);
  float width = 0, aspect = 0;
  EXPECT_EQ(hx5host_gd(h, &width, &aspect, &result), HX5HOST_OK);
  EXPECT_EQ(width, 1234.0f);
  char text[4];
  // The position pointers may be null when the caller does not want them. With room for 4
  // characters, "typed" is cut to "typ" so that the terminating zero still fits.
  EXPECT_EQ(hx5host_ct(h, 0, 0, 0, nullptr, nullptr, text, sizeof text, &result), HX5HOST_OK);
  EXPECT_STREQ(text, "typ");
  EXPECT_EQ(hx5host_gr(h, 8, &aspect, &result), HX5HOST_EEXITED);
  EXPECT_STREQ(hx5host_error(), "the server ended with exit status 3 while waiting for the answer to 'gr'");
  EXPECT_EQ(hx5host_stop(h), HX5HOST_OK);
  hx5host_free(h);
  EXPECT_EQ(slurp(logpath), "dr 0 1\ngd 0 0\nct 0 0\ngr 8 0\n");
  unlink(logpath.c_str());

  o.server = "/nonexistent/hx5";
  // h still holds the pointer freed above, so the null check below proves that a failed start
  // clears the caller's handle.
  EXPECT_EQ(hx5host_start(&o, &h), HX5HOST_ESPAWN);
  EXPECT_EQ(h, nullptr);
  EXPECT_STREQ(hx5host_error(), "start: server program /nonexistent/hx5 not found");
}

TEST(Library, AHostWrittenInCRunsASession) {
  char message[256] = "";
  EXPECT_EQ(cface_session(beside("host_standin").c_str(), message, sizeof message), HX5HOST_OK) << message;
}

}  // namespace

// The trace: every typed request and its reply as a script line, failures included, and nothing once it is
// switched off.
TEST_F(StandIn, TheTraceRecordsRequestsAndRepliesAsAScript) {
  // A 256-byte buffer lets the short requests through but refuses the 100-value chunk further
  // down: 8 + 100 * 4 = 408 bytes.
  start(256);
  const std::string trace = tmppath("trace");
  ASSERT_TRUE(s.trace(trace));
  std::int32_t result = 0;
  ASSERT_TRUE(s.cr(1, {0.25f, 0.5f, 0.75f, 1}, result));
  const std::vector<float> x{0, 0.5f}, y{1, 0.25f};
  const hx5host::polyline lines[] = {{2, 3, 4, x, y}};
  ASSERT_TRUE(s.dr(lines, result));
  hx5host::keyanswer k;
  ASSERT_TRUE(s.cc(2, 0.5f, 0.25f, k));
  hx5host::windowaspect w;
  ASSERT_TRUE(s.gr(5, w));
  const std::vector<float> many(100);
  EXPECT_FALSE(s.rd(9, many, result));  // 408 bytes do not fit the buffer: not sent, but recorded
  ASSERT_TRUE(s.rd(9, x, result));
  EXPECT_EQ(result, 1);
  // An empty path switches the trace off. The fl that follows must therefore be missing from the
  // script while still showing up in the server's log.
  ASSERT_TRUE(s.trace(""));
  ASSERT_TRUE(s.fl(result));
  // Replies are recorded as "#>" lines and failures as "#!" lines. The gr reply with result -1 has
  // no aspect in its line.
  EXPECT_EQ(slurp(trace), "# hx5 request trace: play it with hx5play " + trace +
                              "\n"
                              "cr 1 0.25 0.5 0.75 1\n#> result 0\n"
                              "dr 2 3 4 0,1 0.5,0.25\n#> result 0\n"
                              "cc 2 0.5 0.25\n#> result 0 xpos 0.25 ypos 0.75 key 113 'q'\n"
                              "gr 5\n#> result -1\n"
                              "rd 9 @" +
                              trace.substr(trace.rfind('/') + 1) +
                              ".values 0 100\n#! 'rd' needs 408 bytes, the buffer holds 256\n"
                              "rd 9 @" +
                              trace.substr(trace.rfind('/') + 1) + ".values 100 2\n#> result 1\n");
  // The values file holds every chunk's numbers in order, the refused one's too.
  std::string values(100 * 2, ' ');
  // Builds "0\n" a hundred times: zeros go to the even places, and the spaces left at the odd ones
  // become line feeds in the next loop.
  for (std::size_t i = 0; i < values.size(); i += 2) values[i] = '0';
  for (char& c : values)
    if (c == ' ') c = '\n';
  EXPECT_EQ(slurp(trace + ".values"), values + "0\n0.5\n");
  // The server's side of the same run: the refused chunk does not appear, only the two-value one
  // with its first and last value.
  EXPECT_EQ(log(), "cr 1 0\ndr 0 1\ncc 0 0\ngr 5 0\nrd 9 2 0 0.5\nfl 0 0\n");

  hx5host::status bad = s.trace("/nonexistent-folder/trace");
  EXPECT_EQ(bad.code, errc::system);
  EXPECT_NE(bad.message.find("trace: cannot create /nonexistent-folder/trace"), std::string::npos)
      << bad.message;
  unlink(trace.c_str());
  unlink((trace + ".values").c_str());
}

TEST(Library, TheCFaceSwitchesTheTrace) {
  hx5host_options o;
  hx5host_defaults(&o);
  const std::string server = beside("host_standin");
  o.server = server.c_str();
  o.stderr_path = "/dev/null";
  hx5host_session* h = nullptr;
  ASSERT_EQ(hx5host_start(&o, &h), HX5HOST_OK) << hx5host_error();
  const std::string trace = tmppath("ctrace");
  ASSERT_EQ(hx5host_trace(h, trace.c_str()), HX5HOST_OK) << hx5host_error();
  float width = 0, aspect = 0;
  std::int32_t result = -7;
  ASSERT_EQ(hx5host_gd(h, &width, &aspect, &result), HX5HOST_OK);
  // In the C interface a null path switches the trace off.
  ASSERT_EQ(hx5host_trace(h, nullptr), HX5HOST_OK);
  // The leading line feed ties the match to the start of a line, and the aspect at the end shows
  // that the whole reply was recorded.
  EXPECT_NE(slurp(trace).find("\ngd\n#> result 0 width 1234 aspect 0.5\n"), std::string::npos)
      << slurp(trace);
  EXPECT_EQ(hx5host_trace(h, "/nonexistent-folder/t"), HX5HOST_ESYSTEM);
  // A null session gives an error code instead of a crash.
  EXPECT_EQ(hx5host_trace(nullptr, trace.c_str()), HX5HOST_ESTATE);
  hx5host_free(h);
  unlink(trace.c_str());
  unlink((trace + ".values").c_str());
}
