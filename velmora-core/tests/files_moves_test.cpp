#include "files/file_moves.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(MoveIntoProject, MakesFoldersAndReplacesInOneStep) {
  TempDir dir;
  auto temp = dir.write(".godot/velmora_tmp/up-1-1", "new");
  ASSERT_TRUE(move_into_project(temp, dir.path(), "new/dir/f.txt"));
  EXPECT_EQ(dir.read("new/dir/f.txt"), "new");
  EXPECT_FALSE(fs::exists(temp));

  dir.write("old.txt", "old");
  temp = dir.write(".godot/velmora_tmp/up-1-2", "replacement");
  ASSERT_TRUE(move_into_project(temp, dir.path(), "old.txt"));
  EXPECT_EQ(dir.read("old.txt"), "replacement");

  auto missing = move_into_project(dir.path() / "no-such-temp", dir.path(), "x.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os, std::errc::no_such_file_or_directory);

  fs::create_directories(dir.path() / "folder");
  temp = dir.write(".godot/velmora_tmp/up-1-3", "x");
  auto onto_folder = move_into_project(temp, dir.path(), "folder");
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_TRUE(fs::exists(temp));
}

TEST(DeleteAndPrune, RemovesFoldersLeftEmptyUpToTheRoot) {
  TempDir dir;
  dir.write("a/b/c.txt", "c");
  dir.write("a/keep.txt", "k");
  ASSERT_TRUE(delete_and_prune(dir.path(), "a/b/c.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "a/b"));
  EXPECT_EQ(dir.read("a/keep.txt"), "k");

  dir.write("only.txt", "o");
  ASSERT_TRUE(delete_and_prune(dir.path(), "only.txt"));
  EXPECT_TRUE(fs::is_directory(dir.path()));

  dir.write("x/y/z.txt", "z");
  auto missing = delete_and_prune(dir.path(), "x/y/nothing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::exists(dir.path() / "x/y/z.txt"));

  auto folder = delete_and_prune(dir.path(), "x/y");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(fs::exists(dir.path() / "x/y/z.txt"));
}

TEST(DeleteAndPrune, NeverRemovesTheRootWhateverItsSpelling) {
  TempDir dir;
  // The project sits alone in its parent, so a walk that passed the root would remove it.
  auto root = dir.path() / "project";
  const std::string spellings[] = {
      root.string(),
      root.string() + "/",
      root.string() + "/.",
      root.string() + "/./",
      root.string() + "//",
      (dir.path() / "." / "project").string(),
      (dir.path() / "project" / ".." / "project").string(),
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    dir.write("project/x/y/z.txt", "z");
    ASSERT_TRUE(delete_and_prune(spelling, "x/y/z.txt"));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_TRUE(fs::is_directory(root));
  }
  // A root given through a link is still the root.
  fs::create_directory_symlink(root, dir.path() / "via-link");
  dir.write("project/x/z.txt", "z");
  ASSERT_TRUE(delete_and_prune(dir.path() / "via-link", "x/z.txt"));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(root / "x"));
}

}  // namespace
}  // namespace velmora
