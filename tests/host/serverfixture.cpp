// The private X server that every end-to-end host test shares, started once for the whole program.

#include "serverfixture.h"

namespace hosttest {
namespace {

class xenvironment : public testing::Environment {
 public:
  void SetUp() override { testsupport::startxserver(false); }
};
[[maybe_unused]] testing::Environment* const xenv = testing::AddGlobalTestEnvironment(new xenvironment);

}  // namespace
}  // namespace hosttest
