// The private X server that every fault test shares, started once for the whole program.

#include "fixture.h"

namespace faults {
namespace {

struct environment : testing::Environment {
  void SetUp() override {
    testsupport::startxserver(false);
    probe = XOpenDisplay(nullptr);
    ASSERT_NE(probe, nullptr);
    // The server's windows come and go while the test looks at them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
};
[[maybe_unused]] testing::Environment* const env = testing::AddGlobalTestEnvironment(new environment);

}  // namespace
}  // namespace faults
