// The trace: every typed request and its reply as a script line, through the C++ and the C face.

#include "libfixture.h"

namespace libtest {
namespace {

// The trace: every typed request and its reply as a script line, failures included, and nothing once it is
// switched off.
TEST_F(StandIn, TheTraceRecordsRequestsAndRepliesAsAScript) {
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
  ASSERT_TRUE(s.trace(""));
  ASSERT_TRUE(s.fl(result));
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
  for (std::size_t i = 0; i < values.size(); i += 2) values[i] = '0';
  for (char& c : values)
    if (c == ' ') c = '\n';
  EXPECT_EQ(slurp(trace + ".values"), values + "0\n0.5\n");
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
  ASSERT_EQ(hx5host_trace(h, nullptr), HX5HOST_OK);
  EXPECT_NE(slurp(trace).find("\ngd\n#> result 0 width 1234 aspect 0.5\n"), std::string::npos)
      << slurp(trace);
  EXPECT_EQ(hx5host_trace(h, "/nonexistent-folder/t"), HX5HOST_ESYSTEM);
  EXPECT_EQ(hx5host_trace(nullptr, trace.c_str()), HX5HOST_ESTATE);
  hx5host_free(h);
  unlink(trace.c_str());
  unlink((trace + ".values").c_str());
}

}  // namespace
}  // namespace libtest
