/*
 * Opens project folders and files through descriptors relative to the root, never following a
 * symbolic link below it. UniqueFd owns each descriptor. open_folder_chain opens one path part
 * after another with openat inside the previous folder, making missing folders when asked, and
 * open_parent_folders does this for all but the last part of a relative path. A regular file is
 * looked at before it is opened, so a device or FIFO is never opened, and it is checked again on
 * the open descriptor in case the entry changed in between.
 */
#include "files/folder_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {
namespace {

// With O_NOFOLLOW a link at the name makes openat fail instead of being followed; open_failure
// turns that failure into link_in_path.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t file_time_epoch_offset = 11644473600ULL;

// A link, or anything but a regular file, is refused.
Result<void, FileError> require_regular(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return unexpected(file_refusal(FileErrorKind::link_in_path));
  if (!S_ISREG(st.st_mode)) return unexpected(file_refusal(FileErrorKind::not_regular_file));
  return {};
}

Result<UniqueFd, FileError> checked_regular(UniqueFd fd, struct stat& st) {
  if (::fstat(fd.get(), &st) != 0) return unexpected(os_file_error(errno));
  auto regular = require_regular(st);
  if (!regular) return unexpected(regular.error());
  return fd;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, self-assignment would close fd_ and then take back the closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// For example "a/b" gives {"a","b"}, "" gives {""} and "a/" gives {"a",""}; the result always has
// at least one part.
std::vector<std::string> split_rel_path(std::string_view rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(rel.substr(start));
      return parts;
    }
    parts.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
}

Result<UniqueFd, FileError> open_root_folder(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_file_error(errno));
  return UniqueFd(fd);
}

FileError open_failure(int folder, const std::string& name, int errno_value) {
  // These are the errors a link under O_NOFOLLOW produces, but a loop or a real non-folder gives
  // them too, so the entry is looked at to tell them apart.
  if (errno_value == ELOOP || errno_value == ENOTDIR) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return file_refusal(FileErrorKind::link_in_path);
    }
  }
  return os_file_error(errno_value);
}

Result<FolderChain, FileError> open_folder_chain(const std::filesystem::path& root,
                                                 const std::vector<std::string>& folders,
                                                 bool create) {
  auto root_fd = open_root_folder(root);
  if (!root_fd) return unexpected(root_fd.error());
  FolderChain chain;
  chain.folders.push_back(std::move(*root_fd));
  for (const auto& name : folders) {
    int parent = chain.parent();
    int fd = open_folder_at(parent, name.c_str());
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means the folder appeared after the failed open; the reopen below still refuses a
      // link made there.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return unexpected(os_file_error(errno));
      }
      fd = open_folder_at(parent, name.c_str());
    }
    if (fd < 0) return unexpected(open_failure(parent, name, errno));
    chain.folders.emplace_back(fd);
    // Both pushes happen together so that names[i] always names folders[i + 1].
    chain.names.push_back(name);
  }
  return chain;
}

Result<ParentFolders, FileError> open_parent_folders(const std::filesystem::path& root,
                                                     std::string_view rel, bool create) {
  auto folders = split_rel_path(rel);
  // "a/b/c" gives the folders {"a","b"} and the name "c"; split_rel_path never returns an empty
  // list, so back() always has a part.
  auto name = std::move(folders.back());
  folders.pop_back();
  auto chain = open_folder_chain(root, folders, create);
  if (!chain) return unexpected(chain.error());
  return ParentFolders{std::move(*chain), std::move(name)};
}

int open_folder_at(int folder, const char* name) {
  return ::openat(folder, name, folder_flags);
}

Result<void, FileError> stat_regular_at(int folder, const std::string& name, struct stat& st) {
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(os_file_error(errno));
  }
  return require_regular(st);
}

Result<UniqueFd, FileError> open_regular_at(int folder, const std::string& name, struct stat& st) {
  // Look first, so that a device or FIFO is never opened at all.
  auto regular = stat_regular_at(folder, name, st);
  if (!regular) return unexpected(regular.error());
  // read_flags carries O_NONBLOCK, so a FIFO swapped in after the look cannot make this open wait.
  int fd = ::openat(folder, name.c_str(), read_flags);
  if (fd < 0) return unexpected(open_failure(folder, name, errno));
  // Check again on the open file: the entry may have been swapped since it was looked at.
  return checked_regular(UniqueFd(fd), st);
}

Result<UniqueFd, FileError> open_regular(const std::filesystem::path& file, struct stat& st) {
  // lstat leaves only the last component unfollowed; links in earlier components are followed,
  // unlike in open_regular_at.
  if (::lstat(file.c_str(), &st) != 0) return unexpected(os_file_error(errno));
  auto regular = require_regular(st);
  if (!regular) return unexpected(regular.error());
  int fd = ::open(file.c_str(), read_flags);
  if (fd < 0) return unexpected(os_file_error(errno));
  return checked_regular(UniqueFd(fd), st);
}

std::uint64_t file_time_of(const struct stat& st) {
  auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec) + file_time_epoch_offset;
  // The timestamp is shifted to 1601 and scaled to 100-ns units, with the nanoseconds truncated.
  // For example, an mtime of 1970-01-01 00:00:00 gives 11644473600 × 10,000,000 =
  // 116444736000000000.
  return seconds * 10'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
}

}  // namespace velmora
