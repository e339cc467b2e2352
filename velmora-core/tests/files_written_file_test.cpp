// Files created for writing inside the project: folders made on the way, links refused.

#include <gtest/gtest.h>

#include <filesystem>

#include "files/written_file.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::TempDir;

// Views the characters of text as bytes without copying them. The span is valid only while the
// text's storage lives, and string literals outlive every call here.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(WrittenFile, CreatesFoldersEmptiesAnOldFileAndAppends) {
  TempDir dir;
  // Stale content already sits at the target path, so creating the file has to empty it; otherwise
  // the appends below would follow the old bytes.
  dir.write(".godot/tmp/up-1-1", "stale content");
  auto file = create_written_file(dir.path(), ".godot/tmp", "up-1-1");
  ASSERT_TRUE(file);
  // The returned path is the root joined with the folder and the name. The folders were made on
  // the way, since only the file existed before.
  EXPECT_EQ(file->path, dir.path() / ".godot" / "tmp" / "up-1-1");
  ASSERT_TRUE(append_written_file(*file, bytes("abc")));
  // Appending nothing succeeds and leaves the content as it was.
  ASSERT_TRUE(append_written_file(*file, bytes("")));
  ASSERT_TRUE(append_written_file(*file, bytes("def")));
  EXPECT_EQ(dir.read(".godot/tmp/up-1-1"), "abcdef");

  auto fresh = create_written_file(dir.path(), "new/deep", "f");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "new" / "deep" / "f"));
  // Discarding removes the file from disk and closes its descriptor, which is left at -1.
  discard_written_file(*fresh);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new" / "deep" / "f"));
  EXPECT_EQ(fresh->fd.get(), -1);
}

TEST(WrittenFile, NeverWritesThroughALink) {
  TempDir outside;
  TempDir dir;
  outside.write("target.txt", "outside");
  // One link stands for a whole folder and another for a single name inside a real folder, so a
  // link is checked both along the path and at its end.
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "linked");
  std::filesystem::create_directories(dir.path() / "real");
  std::filesystem::create_symlink(outside.path() / "target.txt", dir.path() / "real" / "name");
  struct Case {
    std::string name;
    std::string folder;
    std::string file;
    FileErrorKind kind;
  };
  // A link anywhere in the folder or at the name gives link_in_path. A slash inside the name, or a
  // folder that climbs out of the root, gives not_shareable.
  const Case cases[] = {
      {"linked folder", "linked", "new.txt", FileErrorKind::link_in_path},
      {"below a linked folder", "linked/sub", "new.txt", FileErrorKind::link_in_path},
      {"linked name", "real", "name", FileErrorKind::link_in_path},
      {"name with a slash", "real", "a/b", FileErrorKind::not_shareable},
      {"folder leaving the root", "../x", "f", FileErrorKind::not_shareable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = create_written_file(dir.path(), c.folder, c.file);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, c.kind);
  }
  // After every refusal the outside target still holds its text, and nothing was created through
  // the linked folder.
  EXPECT_EQ(outside.read("target.txt"), "outside");
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "sub"));
}

}  // namespace
}  // namespace velmora
