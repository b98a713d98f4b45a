// The shared host library as a C++ host links it: the library carries a C++ runtime of its own, and what
// the host's code throws must still pass through the library's frames to the library's own handlers.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "hx5host.hpp"

namespace {

TEST(SharedLibrary, AHandlerThatThrowsLosesOnlyItsLine) {
  std::vector<std::string> got;
  hx5host::options o;
  o.server = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "host_standin";
  o.diagnostic = [&got](std::string_view line) {
    if (line.starts_with("ru")) throw std::runtime_error("refused");
    got.emplace_back(line);
  };
  hx5host::session s;
  ASSERT_TRUE(s.start(o));
  hx5host::usage u;
  hx5host::displaymetrics m;
  EXPECT_TRUE(s.ru(u));
  EXPECT_TRUE(s.gd(m));
  EXPECT_EQ(got, std::vector<std::string>{"gd 0 0"});
  EXPECT_TRUE(s.stop());
}

}  // namespace
