/*
 * Tests that folder_identity names a folder the same way through a symlink or a .. path but
 * differently for a copy, and gives errors for missing paths and for files. Also tests that
 * boot_id is one stable word.
 */
#include "platform/folder_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

TEST(FolderIdentity, NamesTheFolderItselfWhicheverWayItIsReachedAndNoCopyOfIt) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "game" / ".godot");
  fs::create_symlink(dir.path() / "game", dir.path() / "link");
  // Same name and contents, but a different folder.
  fs::copy(dir.path() / "game", dir.path() / "copy", fs::copy_options::recursive);

  auto game = folder_identity(dir.path() / "game");
  ASSERT_TRUE(game);
  EXPECT_EQ(folder_identity(dir.path() / "link").value(), *game);
  EXPECT_EQ(folder_identity(dir.path() / "game" / ".godot" / "..").value(), *game);
  EXPECT_NE(folder_identity(dir.path() / "copy").value(), *game);

  auto missing = folder_identity(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os, std::errc::no_such_file_or_directory);
  dir.write("file.txt", "x");
  auto file = folder_identity(dir.path() / "file.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().os, std::errc::not_a_directory);
}

TEST(FolderIdentity, TheBootIdIsOneTextForTheWholeRun) {
  auto id = boot_id();
  ASSERT_TRUE(id);  // every Linux kernel gives one
  EXPECT_FALSE(id->empty());
  // No whitespace at all, not even a trailing line end.
  EXPECT_EQ(id->find_first_of(" \t\r\n"), std::string::npos);
  // A second call gives the same text.
  EXPECT_EQ(boot_id(), id);
}

}  // namespace
}  // namespace velmora::platform
