#pragma once
// A fresh folder for one test, removed with everything in it when the test ends, and the small
// file reads and writes tests do in it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::testing {

/// The whole file as bytes; empty when it can't be read.
inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Replaces the file with `content`, making its folders.
inline void write_text(const std::filesystem::path& file, std::string_view content) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

/// A folder under the system's temporary folder, made when constructed and removed (with
/// everything in it) when dropped.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  /// Writes `content` to the relative path, making folders; gives the file's path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const {
    auto file = path_ / rel;
    write_text(file, content);
    return file;
  }

  /// The content of the relative path; empty when it can't be read.
  std::string read(std::string_view rel) const { return file_text(path_ / rel); }

  /// Whether anything (a link included) is at the relative path.
  bool exists(std::string_view rel) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path_ / rel, ignored));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::testing
