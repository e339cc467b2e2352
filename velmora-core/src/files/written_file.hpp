#pragma once
// Files that the project receives: created inside the project folder, never through a symbolic
// link, and written piece by piece.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "platform/no_follow.hpp"

namespace velmora {

/// A file open for writing at its end, with the name it was created under.
struct WrittenFile {
  platform::UniqueFd fd;
  std::filesystem::path path;
};

/// Creates `name` (one plain file name) in the folder `folder_rel` (a valid relative path) under
/// `root`, making missing folders, and opens it for writing; an existing file of that name is
/// emptied. A link on the folders' way or at the name itself is refused.
Result<WrittenFile, FileError> create_written_file(const std::filesystem::path& root,
                                                   std::string_view folder_rel,
                                                   std::string_view name);

/// Appends all of `data`; a failed write gives the system's error.
Result<void, FileError> append_written_file(WrittenFile& file, std::span<const std::uint8_t> data);

/// Closes the file if it is open and removes it by its name, ignoring every error.
void discard_written_file(WrittenFile& file);

/// A WrittenFile discarded when dropped, unless released first (for its move into place).
class ScopedWrittenFile {
 public:
  ScopedWrittenFile() = default;
  explicit ScopedWrittenFile(WrittenFile file) : file_(std::move(file)) {}
  ScopedWrittenFile(ScopedWrittenFile&& other) noexcept : file_(other.release()) {}
  ScopedWrittenFile& operator=(ScopedWrittenFile&& other) noexcept;
  ScopedWrittenFile(const ScopedWrittenFile&) = delete;
  ScopedWrittenFile& operator=(const ScopedWrittenFile&) = delete;
  ~ScopedWrittenFile() { discard_written_file(file_); }

  WrittenFile& get() { return file_; }
  /// The file, which this no longer discards.
  WrittenFile release();

 private:
  WrittenFile file_;
};

/// Deletes the regular files in the folder `folder_rel` under `root` whose names begin with
/// `prefix` and not with `keep_prefix`; links, folders and a missing folder are left alone.
void remove_written_files(const std::filesystem::path& root, std::string_view folder_rel,
                          std::string_view prefix, std::string_view keep_prefix);

/// Deletes the regular files in the folder `folder_rel` under `root` whose names `matches`
/// accepts; links, folders and a missing folder are left alone.
void remove_written_files(const std::filesystem::path& root, std::string_view folder_rel,
                          const std::function<bool(std::string_view name)>& matches);

}  // namespace velmora
