/*
 * Checks the two owner-only writers. Replacing a file leaves readers of the old one its contents,
 * ends at mode 0600 and leaves no second file in the folder. A failed replace reports an error and
 * leaves what was there. The in-place writer keeps an existing file's mode but makes new files
 * 0600.
 */
#include "platform/secure_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

std::string read_all(std::istream& in) {
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Masking with 0777 keeps only the permission bits and drops the file-type bits. The stat result
// is not checked, so a missing file reads as mode 0 from the zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(SecureFile, ReplacingLeavesTheOldFileWholeForItsReadersAndNoTemporaryBehind) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  { std::ofstream(path) << "old contents"; }
  fs::permissions(path, fs::perms(0644));
  std::ifstream reader(path);  // opened before the write: it keeps the old file

  // The writers give something that tests false on success and true on failure, so success is
  // asserted with ASSERT_FALSE and the failing paths use EXPECT_TRUE.
  ASSERT_FALSE(write_owner_only_file(path, std::string_view("new")));
  EXPECT_EQ(read_all(reader), "old contents");
  std::ifstream fresh(path);
  EXPECT_EQ(read_all(fresh), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // A count of one means only settings.json remains and no temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SecureFile, ReplacingThroughAGivenTemporaryNameMakesItPrivateAndMovesItIntoPlace) {
  TempDir dir;
  auto path = dir.path() / "status.txt";
  auto temp = dir.path() / "status.tmp";
  { std::ofstream(temp) << "left over from a crash, readable by everyone"; }
  // The leftover temporary is world-readable. The writer must still end at 0600, and the temporary
  // name must be gone afterwards.
  fs::permissions(temp, fs::perms(0644));
  ASSERT_FALSE(write_owner_only_file(path, "4242\n", temp));
  std::ifstream written(path);
  EXPECT_EQ(read_all(written), "4242\n");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(SecureFile, AFailedReplaceReportsTheErrorAndChangesNothing) {
  TempDir dir;
  // The parent folder does not exist, so the write has to fail.
  EXPECT_TRUE(write_owner_only_file(dir.path() / "missing" / "key.bin", std::string_view("k")));
  // A folder in the way can't be replaced by a file: the folder and its contents stay.
  fs::create_directories(dir.path() / "taken" / "inside");
  EXPECT_TRUE(write_owner_only_file(dir.path() / "taken", std::string_view("k")));
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inside"));
  // The folder still holds only "taken", so the failed replace left no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SecureFile, InPlaceWriteKeepsAnExistingFilesRightsAndMakesNewOnesPrivate) {
  TempDir dir;
  auto shared = dir.path() / "link.txt";
  { std::ofstream(shared) << "x"; }
  fs::permissions(shared, fs::perms(0644));
  ASSERT_FALSE(write_private_new_file(shared, "velmora://join?k=1"));
  // The existing file was 0644 and stays 0644 after the in-place write.
  EXPECT_EQ(mode_of(shared), 0644u);
  ASSERT_FALSE(write_private_new_file(dir.path() / "new.txt", "y"));
  EXPECT_EQ(mode_of(dir.path() / "new.txt"), 0600u);
}

}  // namespace
}  // namespace velmora::platform
