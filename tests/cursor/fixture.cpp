// The private X server and the server's libraries in this process, started once for the whole program.

#include "fixture.h"

namespace cursortest {
namespace {

struct environment : ::testing::Environment {
  void SetUp() override { launchinprocess(probe, true, 1440, 900); }
};
[[maybe_unused]] const auto* const env = ::testing::AddGlobalTestEnvironment(new environment);

}  // namespace
}  // namespace cursortest
