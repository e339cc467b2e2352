#pragma once
// File descriptors for walking a project folder without following symbolic links. Every file
// operation below the root goes through these: each folder on a path is opened relative to its
// parent with O_NOFOLLOW, so a link swapped in anywhere below the root is never followed.
// Only files/ uses the functions; ProjectFile holds a UniqueFd.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "files/file_error.hpp"

struct stat;

namespace velmora {

/// An open file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

/// The open folders from the root down to one file's parent folder.
struct FolderChain {
  std::vector<UniqueFd> folders;   // folders[0] is the root
  std::vector<std::string> names;  // names[i] names folders[i + 1] inside folders[i]
  int parent() const { return folders.back().get(); }
};

/// The open folders of one relative path, all but its last part, and that last part's name.
struct ParentFolders {
  FolderChain chain;
  std::string name;  // the last part, inside chain.parent()
  int parent() const { return chain.parent(); }
};

/// The '/'-separated parts of a relative path, in order.
std::vector<std::string> split_rel_path(std::string_view rel);

/// Opens the root folder itself (a link there is followed: the caller chose the root).
Result<UniqueFd, FileError> open_root_folder(const std::filesystem::path& root);

/// Opens `folders` one below the other from the root, refusing links; with `create`, missing
/// folders are made on the way.
Result<FolderChain, FileError> open_folder_chain(const std::filesystem::path& root,
                                                 const std::vector<std::string>& folders,
                                                 bool create);

/// Opens the folders of `rel` above its last part like open_folder_chain.
Result<ParentFolders, FileError> open_parent_folders(const std::filesystem::path& root,
                                                     std::string_view rel, bool create);

/// Opens the folder `name` in `folder` without following a link; -1 with errno set on failure.
int open_folder_at(int folder, const char* name);

/// The error of a failed openat of `name` in `folder`: a symbolic link there gives link_in_path.
FileError open_failure(int folder, const std::string& name, int errno_value);

/// Looks at `name` in `folder` without following a link, filling `st`: a link is refused with
/// link_in_path, anything else but a regular file with not_regular_file.
Result<void, FileError> stat_regular_at(int folder, const std::string& name, struct stat& st);

/// Opens `name` in `folder` for reading, without following a link or blocking on a FIFO; anything
/// but a regular file is refused before its content is touched. Fills `st` from the open file.
Result<UniqueFd, FileError> open_regular_at(int folder, const std::string& name, struct stat& st);

/// Opens a path for reading like open_regular_at, the last component not followed.
Result<UniqueFd, FileError> open_regular(const std::filesystem::path& file, struct stat& st);

/// The last-modification time as a count of 100-ns intervals since 1601-01-01 UTC.
std::uint64_t file_time_of(const struct stat& st);

}  // namespace velmora
