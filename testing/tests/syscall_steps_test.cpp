/*
 * Checks `run_with_steps` on a real temporary folder, and skips where `can_stop_syscalls` is
 * false. The first test stops an fsync, a rename and an unlink, checking that they come in order
 * and that `at_step` sees the file as it was before each call. The second test makes renameat2
 * flags and hard links missing, then checks that they fail with the expected errno and are not
 * counted as steps.
 */
#include "support/syscall_steps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

TEST(SyscallSteps, EachFileChangeStopsBeforeItGoesAheadAndASyncNamesWhatItReaches) {
  if (!can_stop_syscalls()) GTEST_SKIP() << "this system can't stop system calls";
  TempDir dir;
  const auto file = dir.write("a.txt", "a");
  // The sync step names the file with links resolved, so the expected path is built from the
  // canonical folder.
  const auto folder = fs::canonical(dir.path());
  std::vector<bool> file_there;
  const auto steps = run_with_steps(
      [&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
        EXPECT_EQ(::rename(file.c_str(), (dir.path() / "b.txt").c_str()), 0);
        EXPECT_EQ(::unlink((dir.path() / "b.txt").c_str()), 0);
      },
      [&](const SyscallStep&, std::size_t) { file_there.push_back(fs::exists(file)); });
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].call, "fsync");
  EXPECT_EQ(steps[0].file, (folder / "a.txt").string());
  EXPECT_TRUE(steps[1].call.starts_with("rename"));
  EXPECT_TRUE(steps[2].call.starts_with("unlink"));
  // `at_step` runs before each call: a.txt is still there at the fsync and at the rename, and is
  // gone only by the unlink.
  EXPECT_EQ(file_there, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(fs::exists(dir.path() / "b.txt"));
}

TEST(SyscallSteps, AMissingFeatureFailsAsSuchAFileSystemWould) {
  if (!can_stop_syscalls()) GTEST_SKIP() << "this system can't stop system calls";
  TempDir dir;
  const auto from = dir.write("a.txt", "a");
  const auto to = dir.path() / "b.txt";
  int flag_error = 0, link_error = 0;
  const auto steps = run_with_steps(
      [&] {
        // With `rename_flags` missing, RENAME_NOREPLACE fails with EINVAL and the file stays where
        // it was.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
          flag_error = errno;
        }
        if (::link(from.c_str(), to.c_str()) != 0) link_error = errno;
        // The failed link left b.txt absent, so this flagless rename goes through and is the only
        // step.
        EXPECT_EQ(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0), 0);
      },
      {}, {.rename_flags = true, .links = true});
  EXPECT_EQ(flag_error, EINVAL);
  EXPECT_EQ(link_error, EPERM);
  ASSERT_EQ(steps.size(), 1u);  // the rename without flags
  EXPECT_TRUE(steps[0].call.starts_with("rename"));
  // Reading "a" at b.txt shows the rename really took place after its step.
  EXPECT_EQ(file_text(to), "a");
}

}  // namespace
}  // namespace velmora::testing
