/*
 * Tests the host's per-user files: a project key computed from the exact project path text, the
 * host key file and each project's session secret. Each file is created when missing, read back
 * unchanged while its size is right, and replaced by a fresh one when damaged. The config folder
 * comes from the environment, which the tests point at a temporary root through ConfigHome or
 * clear to get the error case.
 */
#include "host/host_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/host_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Replaces the file with count copies of fill, giving a key or secret file of the wrong size.
void write_bytes(const fs::path& path, std::size_t count, char fill) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(count, fill);
}

TEST(HostFiles, ProjectKeyIsSixteenHexDigitsOfTheExactText) {
  auto key = project_key("/home/ann/Game");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Only the letter case differs, and that alone changes the key.
  EXPECT_NE(key, project_key("/home/ann/game"));
  EXPECT_EQ(key, project_key("/home/ann/Game"));
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(project_key("abc"), "ba7816bf8f01cfea");
}

TEST(HostFiles, KeepsAGoodHostKeyAndReplacesADamagedOne) {
  testing::TempDir dir;
  auto made = load_or_create_host_key(dir.path());
  ASSERT_TRUE(made);
  auto file = dir.path() / "host_key.bin";
  EXPECT_EQ(fs::file_size(file), 64u);
  // Only the owner may read or write the key file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto again = load_or_create_host_key(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key, made->public_key);
  EXPECT_EQ(again->private_key, made->private_key);

  // 63 bytes is one short, 65 is one over and 0 is an empty file; each is replaced by a fresh
  // 64-byte key, which the next load then keeps.
  for (std::size_t size : {63u, 65u, 0u}) {
    SCOPED_TRACE(size);
    write_bytes(file, size, 'x');
    auto replaced = load_or_create_host_key(dir.path());
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->public_key, made->public_key);
    EXPECT_EQ(fs::file_size(file), 64u);
    EXPECT_EQ(load_or_create_host_key(dir.path())->public_key, replaced->public_key);
  }
}

TEST(HostFiles, UnwritableHostKeyIsSavingError) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "host_key.bin");  // a folder where the file should be
  auto made = load_or_create_host_key(dir.path());
  ASSERT_FALSE(made);
  // The message names the path, and the underlying cause is kept as a single entry.
  EXPECT_EQ(made.error().message, "saving " + (dir.path() / "host_key.bin").string());
  EXPECT_EQ(made.error().causes.size(), 1u);
}

TEST(HostFiles, SessionSecretIsKeptPerProjectUntilRenewed) {
  testing::TempDir root;
  testing::ConfigHome home(root.path());
  // "/p" and "/q" are separate project paths, so each has its own secret under the temporary
  // config home.
  auto first = load_or_create_session_secret("/p", false);
  ASSERT_TRUE(first);
  EXPECT_EQ(*load_or_create_session_secret("/p", false), *first);
  EXPECT_NE(*load_or_create_session_secret("/q", false), *first);

  auto path = session_file_path("/p", "secret");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename().string(), project_key("/p") + ".secret");
  EXPECT_EQ(path->parent_path(), root.path() / "config" / "Velmora" / "sessions");

  // Passing true forces a new secret, which is then kept by later loads.
  auto renewed = load_or_create_session_secret("/p", true);
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(*load_or_create_session_secret("/p", false), *renewed);

  // 31 bytes is one short of 32, so the file counts as damaged and is replaced.
  write_bytes(*path, 31, 'x');
  auto replaced = load_or_create_session_secret("/p", false);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *renewed);
  EXPECT_EQ(fs::file_size(*path), 32u);
}

TEST(HostFiles, NoConfigFolderIsAnError) {
  testing::ConfigHome home("/");
  unsetenv("HOME");
  // With both variables unset, host_config_dir has no base to build a folder from and fails with
  // this exact message.
  unsetenv("XDG_CONFIG_HOME");
  auto dir = host_config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "no config folder");
}

}  // namespace
}  // namespace velmora
