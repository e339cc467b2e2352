#include "platform/config_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

struct EnvGuard {
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ConfigDir, PrefersXdgConfigHomeThenHome) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  testing::TempDir dir;
  const auto root = dir.path();

  setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  EXPECT_EQ(config_dir(), root / "xdg" / "Velmora");
  EXPECT_TRUE(fs::is_directory(root / "xdg" / "Velmora"));

  // A relative XDG value is ignored.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  setenv("HOME", (root / "home").c_str(), 1);
  EXPECT_EQ(config_dir(), root / "home" / ".config" / "Velmora");

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(config_dir(), std::nullopt);
}

}  // namespace
}  // namespace velmora::platform
