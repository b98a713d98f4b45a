// The host library's C face, from C++ and from a host written in C (cface.c).

#include "libfixture.h"

extern "C" int cface_session(const char* server, char* message, std::size_t capacity);

namespace libtest {
namespace {

TEST(Library, TheCFaceDrivesASession) {
  const std::string logpath = tmppath("clog");
  const std::string server = beside("host_standin");
  hx5host_options o;
  hx5host_defaults(&o);
  o.server = server.c_str();
  o.stderr_path = logpath.c_str();
  hx5host_session* h = nullptr;
  ASSERT_EQ(hx5host_start(&o, &h), HX5HOST_OK) << hx5host_error();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(hx5host_buffer(h), nullptr);
  EXPECT_EQ(hx5host_size(h), 65536u);
  const float x[] = {0.1f, 0.2f}, y[] = {0.3f, 0.4f};
  const hx5host_polyline line{1, 2, 3, 2, x, y};
  // Starts at -7 so that the 0 expected below must have been written by the call.
  int32_t result = -7;
  EXPECT_EQ(hx5host_dr(h, 1, &line, &result), HX5HOST_OK);
  EXPECT_EQ(result, 0);
  // The record starts at byte 8 and its x values at 16, so x[1] lies at 16 + 4 = 20.
  EXPECT_EQ(f32(hx5host_buffer(h), 20), 0.2f);
  float width = 0, aspect = 0;
  EXPECT_EQ(hx5host_gd(h, &width, &aspect, &result), HX5HOST_OK);
  EXPECT_EQ(width, 1234.0f);
  char text[4];
  EXPECT_EQ(hx5host_ct(h, 0, 0, 0, nullptr, nullptr, text, sizeof text, &result), HX5HOST_OK);
  EXPECT_STREQ(text, "typ");
  EXPECT_EQ(hx5host_gr(h, 8, &aspect, &result), HX5HOST_EEXITED);
  EXPECT_STREQ(hx5host_error(), "the server ended with exit status 3 while waiting for the answer to 'gr'");
  // Stopping still succeeds although the server has already ended.
  EXPECT_EQ(hx5host_stop(h), HX5HOST_OK);
  hx5host_free(h);
  EXPECT_EQ(slurp(logpath), "dr 0 1\ngd 0 0\nct 0 0\ngr 8 0\n");
  unlink(logpath.c_str());

  o.server = "/nonexistent/hx5";
  EXPECT_EQ(hx5host_start(&o, &h), HX5HOST_ESPAWN);
  // h still held the freed session's pointer, so the failed start itself must have cleared it.
  EXPECT_EQ(h, nullptr);
  EXPECT_STREQ(hx5host_error(), "start: server program /nonexistent/hx5 not found");
}

TEST(Library, AHostWrittenInCRunsASession) {
  char message[256] = "";
  EXPECT_EQ(cface_session(beside("host_standin").c_str(), message, sizeof message), HX5HOST_OK) << message;
}

}  // namespace
}  // namespace libtest
