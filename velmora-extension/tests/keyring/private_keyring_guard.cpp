// The tests of this program use the real credential store. CTest runs them through
// scripts/with-private-keyring.sh, which gives each a private session bus and keyring; run on
// any other bus they would write into a person's own keychain, so they refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class PrivateKeyringOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* mark = std::getenv("VELMORA_PRIVATE_KEYRING");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!mark || !bus || std::string(mark) != bus) {
      std::fprintf(stderr,
                   "run these tests through scripts/with-private-keyring.sh (CTest does)\n");
      std::exit(2);
    }
  }
};

const auto* const guard = ::testing::AddGlobalTestEnvironment(new PrivateKeyringOnly);

}  // namespace
