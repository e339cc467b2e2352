/*
 * Tests config_dir. An absolute XDG_CONFIG_HOME gives its Velmora folder; otherwise HOME gives
 * .config/Velmora; otherwise there is an error with no folder. The folder is created, and when it
 * can't be, the error names it along with the system's cause.
 */
#include "platform/config_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// Puts a variable back as it was, with its value or absent, when the test ends.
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
  auto found = config_dir();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root / "xdg" / "Velmora");
  EXPECT_TRUE(fs::is_directory(root / "xdg" / "Velmora"));

  // A relative XDG value is ignored.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  setenv("HOME", (root / "home").c_str(), 1);
  found = config_dir();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root / "home" / ".config" / "Velmora");

  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  found = config_dir();
  ASSERT_FALSE(found);
  // With neither variable set there is no folder to name.
  EXPECT_TRUE(found.error().folder.empty());
}

TEST(ConfigDir, AFolderThatCantBeMadeKeepsTheSystemsError) {
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  testing::TempDir dir;
  dir.write("file", "a file where a folder should be");
  // A regular file stands where the parent folder should be, so creating file/Velmora fails with
  // not_a_directory.
  setenv("XDG_CONFIG_HOME", (dir.path() / "file").c_str(), 1);
  auto found = config_dir();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().folder, dir.path() / "file" / "Velmora");
  EXPECT_EQ(found.error().cause, std::errc::not_a_directory);
}

}  // namespace
}  // namespace velmora::platform
