// The private X server and the server's libraries in this process, started once for the whole program.

#include "x11fixture.h"

namespace x11test {
namespace {

struct environment : ::testing::Environment {
  void SetUp() override { launchinprocess(probe, true); }
};
[[maybe_unused]] const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

}  // namespace
}  // namespace x11test
