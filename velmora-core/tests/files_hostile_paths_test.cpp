// Paths a hostile peer might send: none of them may read or write outside the project folder.

#include <gtest/gtest.h>

#include <map>

#include "files/backup.hpp"
#include "files/file_moves.hpp"
#include "files/project_file.hpp"
#include "files/scan.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Every entry below `folder` (links not followed) with the content of each regular file.
std::map<std::string, std::string> snapshot(const TempDir& dir, const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
    auto rel = fs::relative(it->path(), dir.path()).string();
    out[rel] = it->is_regular_file() && !it->is_symlink() ? dir.read(rel) : "<not a file>";
  }
  return out;
}

// A project beside a folder it must never reach, with links from one into the other.
struct Sandbox {
  TempDir dir;
  fs::path root = dir.path() / "project";
  Sandbox() {
    dir.write("outside/secret.txt", "secret");
    dir.write("outside/sub/deep.txt", "deep");
    dir.write("project/a.txt", "a");
    dir.write("project/dir/b.txt", "b");
    fs::create_directory_symlink("../outside", root / "linked");
    fs::create_directory_symlink("../../outside", root / "dir" / "inner");
    fs::create_symlink("../outside/secret.txt", root / "file_link.txt");
    fs::create_directory_symlink("dir", root / "inside_link");
  }
};

std::vector<std::string> hostile_paths() {
  return {
      "../outside/secret.txt",
      "a/../../outside/secret.txt",
      "..",
      "dir/..",
      "dir/../a.txt",
      "./a.txt",
      "dir/./b.txt",
      "dir/b.txt/..",
      "/etc/passwd",
      "/",
      "",
      "C:/outside/secret.txt",
      "C:\\outside\\secret.txt",
      "..\\outside\\secret.txt",
      "dir\\..\\..\\outside",
      std::string("a.txt\0/../../outside/secret.txt", 31),
      "con.txt",
      "dir/NUL",
      std::string(1025, 'a'),
      std::string(300, 'a'),
      "dir/" + std::string(256, 'b') + "/c.txt",
      "addons/velmora/plugin.gd",
      ".velmora_backup/x.txt",
      ".godot/velmora_session",
      "linked/secret.txt",
      "linked/new.txt",
      "linked/sub/deep.txt",
      "linked/sub/new/new.txt",
      "dir/inner/secret.txt",
      "dir/inner/new.txt",
      "file_link.txt",
      "inside_link/b.txt",
  };
}

TEST(HostilePaths, NoOperationReachesOutsideTheProject) {
  Sandbox box;
  auto outside_before = snapshot(box.dir, box.dir.path() / "outside");
  auto project_before = snapshot(box.dir, box.root);
  for (const auto& rel : hostile_paths()) {
    SCOPED_TRACE(rel.size() > 80 ? rel.substr(0, 80) + "..." : rel);
    EXPECT_FALSE(resolve_shareable_path(box.root, rel));
    EXPECT_FALSE(open_project_file(box.root, rel));
    ScanCache cache;
    EXPECT_FALSE(project_file_state(cache, box.root, rel));
    EXPECT_FALSE(record_file(cache, box.root, rel, {}));
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(backup_file(box.root, "stamp", rel));
    auto temp = box.dir.write("temp-upload", "payload");
    EXPECT_FALSE(move_into_project(temp, box.root, rel));
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_FALSE(delete_and_prune(box.root, rel));
  }
  EXPECT_EQ(snapshot(box.dir, box.dir.path() / "outside"), outside_before);
  EXPECT_EQ(snapshot(box.dir, box.root), project_before);
}

TEST(HostilePaths, RefusalsNameTheirReason) {
  Sandbox box;
  auto linked = resolve_shareable_path(box.root, "linked/secret.txt");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, FileErrorKind::link_in_path);
  EXPECT_EQ(describe(linked.error()), "that path goes through a symbolic link");
  auto dotted = resolve_shareable_path(box.root, "../x");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(describe(dotted.error()), "that path isn't shared");
  auto deleted_link = delete_and_prune(box.root, "file_link.txt");
  ASSERT_FALSE(deleted_link);
  EXPECT_EQ(deleted_link.error().kind, FileErrorKind::link_in_path);
}

TEST(HostilePaths, ScanNeverFollowsLinksOut) {
  Sandbox box;
  ScanCache cache;
  auto scan = scan_project(cache, box.root);
  std::vector<std::string> paths;
  for (const auto& item : scan) paths.push_back(item.first);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "dir/b.txt"}));
}

TEST(HostilePaths, LinkedBackupOrTemporaryFolderIsRefused) {
  Sandbox box;
  fs::create_directory_symlink("../outside", box.root / ".velmora_backup");
  auto backup = backup_file(box.root, "stamp", "a.txt");
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().kind, FileErrorKind::link_in_path);
  EXPECT_FALSE(fs::exists(box.dir.path() / "outside" / "stamp"));

  fs::create_directory_symlink("../outside", box.root / ".godot");
  auto temp = create_project_folders(box.root, ".godot/velmora_tmp");
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().kind, FileErrorKind::link_in_path);
  EXPECT_FALSE(fs::exists(box.dir.path() / "outside" / "velmora_tmp"));
  EXPECT_FALSE(resolve_project_path(box.root, ".godot/velmora_session"));
}

TEST(SafePaths, ResolveAndOpenAcceptOrdinaryFiles) {
  Sandbox box;
  auto existing = resolve_shareable_path(box.root, "dir/b.txt");
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, box.root / "dir" / "b.txt");
  auto fresh = resolve_shareable_path(box.root, "new/folder/file.txt");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, box.root / "new" / "folder" / "file.txt");
  auto marker = resolve_project_path(box.root, ".godot/velmora_session");
  ASSERT_TRUE(marker);
  auto temp = create_project_folders(box.root, ".godot/velmora_tmp");
  ASSERT_TRUE(temp);
  EXPECT_TRUE(fs::is_directory(*temp));

  auto file = open_project_file(box.root, "dir/b.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 1u);
  std::array<std::uint8_t, 8> buffer{};
  auto got = read_project_file(*file, buffer);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 1u);
  EXPECT_EQ(buffer[0], 'b');
  EXPECT_EQ(*read_project_file(*file, buffer), 0u);
}

}  // namespace
}  // namespace velmora
