#pragma once
// Waiting for the file system's clock, so that a test's rewrite of a file shows in its change
// time even where the system stamps changes coarsely (a clock tick of a few milliseconds).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace velmora::testing {

/// Waits until the file system stamps changes later than the last change of `file`, by touching
/// a hidden probe file beside it until the probe's change time has passed the file's.
inline void wait_for_later_change_time(const std::filesystem::path& file) {
  struct stat seen {};
  ASSERT_EQ(::stat(file.c_str(), &seen), 0);
  const auto probe = file.parent_path() / ".change-clock";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    std::ofstream(probe) << "tick";
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    if (now.st_ctim.tv_sec > seen.st_ctim.tv_sec ||
        (now.st_ctim.tv_sec == seen.st_ctim.tv_sec && now.st_ctim.tv_nsec > seen.st_ctim.tv_nsec)) {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the file system's clock stands still";
  }
  std::filesystem::remove(probe);
}

}  // namespace velmora::testing
