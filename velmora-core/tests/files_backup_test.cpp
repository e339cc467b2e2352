/*
 * Tests backup stamps and backup_file, which copies a file below a root into
 * .velmora_backup/<stamp>/ under the same relative path. backup_stamp_at formats Unix seconds as a
 * UTC "YYYY-MM-DD_HH-MM-SS" string, and backup_stamp does the same for the current time. A
 * repeated copy under one stamp gets " (n)" before its extension instead of replacing the first.
 * TempDir supplies a scratch root with write and read helpers.
 */
#include "files/backup.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::TempDir;

// Negative seconds come out as the epoch start. 2000 and 2024 have a 29 February, while 2100 does
// not, so the day after 28 February 2100 is 1 March.
TEST(BackupStamp, FormatsUtcSecondsAsDateAndTime) {
  struct Case {
    std::int64_t seconds;
    std::string expected;
  };
  const Case cases[] = {
      {0, "1970-01-01_00-00-00"},
      {-1, "1970-01-01_00-00-00"},
      {-86400 * 400, "1970-01-01_00-00-00"},
      {1709251199, "2024-02-29_23-59-59"},
      {1741338300, "2025-03-07_09-05-00"},
      {951825600, "2000-02-29_12-00-00"},
      {946684799, "1999-12-31_23-59-59"},
      {4107542400, "2100-03-01_00-00-00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(backup_stamp_at(c.seconds), c.expected);
  }
}

// The stamp is taken between two floored clock reads, so it must equal the formatting of one of
// them even if a second ticks over during the call.
TEST(BackupStamp, NowHasTheFixedForm) {
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto stamp = backup_stamp();
  auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})")));
  auto from = backup_stamp_at(before.time_since_epoch().count());
  auto to = backup_stamp_at(after.time_since_epoch().count());
  EXPECT_TRUE(stamp == from || stamp == to) << stamp;
}

TEST(BackupFile, CopiesIntoTheStampFolderAndNeverOverwritesAnEarlierCopy) {
  TempDir dir;
  dir.write("a/b.txt", "version 1");
  auto folder = backup_file(dir.path(), "2024-02-29_23-59-59", "a/b.txt");
  ASSERT_TRUE(folder) << describe(folder.error());
  // The result is the stamp folder, not the copied file's path.
  EXPECT_EQ(*folder, dir.path() / ".velmora_backup" / "2024-02-29_23-59-59");
  EXPECT_EQ(dir.read(".velmora_backup/2024-02-29_23-59-59/a/b.txt"), "version 1");

  // Later copies of a changed file under the same stamp become "b (2).txt" and "b (3).txt"; the
  // first copy keeps version 1.
  dir.write("a/b.txt", "version 2");
  ASSERT_TRUE(backup_file(dir.path(), "2024-02-29_23-59-59", "a/b.txt"));
  dir.write("a/b.txt", "version 3");
  ASSERT_TRUE(backup_file(dir.path(), "2024-02-29_23-59-59", "a/b.txt"));
  EXPECT_EQ(dir.read(".velmora_backup/2024-02-29_23-59-59/a/b.txt"), "version 1");
  EXPECT_EQ(dir.read(".velmora_backup/2024-02-29_23-59-59/a/b (2).txt"), "version 2");
  EXPECT_EQ(dir.read(".velmora_backup/2024-02-29_23-59-59/a/b (3).txt"), "version 3");

  // A name with no extension gets the suffix at its end, and the source file itself is never
  // altered.
  dir.write("Makefile", "m");
  ASSERT_TRUE(backup_file(dir.path(), "s", "Makefile"));
  ASSERT_TRUE(backup_file(dir.path(), "s", "Makefile"));
  EXPECT_EQ(dir.read(".velmora_backup/s/Makefile (2)"), "m");
  EXPECT_EQ(dir.read("a/b.txt"), "version 3");
}

TEST(BackupFile, RefusesBadStampsAndSourcesWithoutWriting) {
  TempDir dir;
  dir.write("a.txt", "x");
  // Empty, dotted, leading-dot and slashed stamps and "con" are all refused with invalid_argument.
  for (std::string stamp : {"", "a/b", "..", ".", ".hidden", "con", "x\\y"}) {
    SCOPED_TRACE(stamp);
    auto result = backup_file(dir.path(), stamp, "a.txt");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os, std::errc::invalid_argument);
  }
  EXPECT_FALSE(backup_file(dir.path(), "s", "missing.txt"));
  // Missing sources, paths under .godot, a FIFO (not_regular_file) and a directory are all
  // refused.
  EXPECT_FALSE(backup_file(dir.path(), "s", ".godot/x"));
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0600), 0);
  auto fifo = backup_file(dir.path(), "s", "pipe.txt");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, FileErrorKind::not_regular_file);
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_FALSE(backup_file(dir.path(), "s", "folder"));
  // A refused source leaves no copy behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".velmora_backup" / "s" / "missing.txt"));
}

}  // namespace
}  // namespace velmora
