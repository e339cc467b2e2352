/*
 * Wraps POSIX *at calls so that each folder below a root is opened relative to its already-open
 * parent, and each file is looked at before it is opened and checked again through its descriptor
 * afterwards. Stat results become EntryStatus values with times in 100-ns steps from 1601. Renames
 * that must not replace an entry try renameat2 with RENAME_NOREPLACE, then a hard link and unlink,
 * then a look and a plain rename. UniqueFd and FolderListing own a descriptor or DIR stream, close
 * it on destruction, and leave the source empty when moved.
 */
#include "platform/no_follow.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmora::platform {
namespace {

// O_DIRECTORY and O_NOFOLLOW make openat fail on anything but a real folder; a link at the name
// gives ELOOP or ENOTDIR, which open_failure turns into link_in_path.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t file_time_epoch_offset = 11644473600ULL;

// Sockets, FIFOs and devices pass none of the three tests and keep the default EntryKind::other.
EntryStatus status_of(const struct stat& st) {
  EntryStatus status;
  if (S_ISREG(st.st_mode)) {
    status.kind = EntryKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    status.kind = EntryKind::folder;
  } else if (S_ISLNK(st.st_mode)) {
    status.kind = EntryKind::link;
  }
  status.size = static_cast<std::uint64_t>(st.st_size);
  // A time of 0 s and 500 ns gives (0 + 11644473600) * 10000000 + 500 / 100 = 116444736000000005.
  auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec) + file_time_epoch_offset;
  status.modified = seconds * 10'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
  // Only the rwx bits survive; the file type and the setuid, setgid and sticky bits are dropped.
  status.permissions = st.st_mode & 0777;
  status.file_id = static_cast<std::uint64_t>(st.st_ino);
  auto changed = static_cast<std::uint64_t>(st.st_ctim.tv_sec) + file_time_epoch_offset;
  status.changed = changed * 10'000'000ULL + static_cast<std::uint64_t>(st.st_ctim.tv_nsec) / 100;
  status.volume = static_cast<std::uint64_t>(st.st_dev);
  return status;
}

// A link, or anything but a regular file, is refused.
Result<EntryStatus, FileError> require_regular(EntryStatus status) {
  // The link test comes first, so a link reports link_in_path rather than not_regular_file.
  if (status.kind == EntryKind::link) return unexpected(file_refusal(FileErrorKind::link_in_path));
  if (status.kind != EntryKind::regular) {
    return unexpected(file_refusal(FileErrorKind::not_regular_file));
  }
  return status;
}

Result<EntryStatus, FileError> open_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(os_file_error(errno));
  return status_of(st);
}

// Takes the descriptor by value: on a refusal it goes out of scope here and is closed, so the
// caller gets an open regular file or nothing open.
Result<OpenFile, FileError> checked_regular(UniqueFd fd) {
  auto status = open_status(fd.get());
  if (!status) return unexpected(status.error());
  auto regular = require_regular(*status);
  if (!regular) return unexpected(regular.error());
  return OpenFile{std::move(fd), *regular};
}

// A rename flag that this kernel or file system doesn't know: EINVAL from the file system,
// ENOSYS from a kernel without renameat2.
bool is_unsupported_flag(int errno_value) {
  return errno_value == EINVAL || errno_value == ENOSYS || errno_value == EOPNOTSUPP;
}

// A file system without hard links.
bool is_unsupported_link(int errno_value) {
  return errno_value == EPERM || errno_value == EOPNOTSUPP || errno_value == ENOSYS;
}

// A plain rename onto `to` after a look that nothing is there: only for a `to` that nobody else
// makes, since a file made there between the look and the rename would be replaced.
Result<void, FileError> rename_after_look(int from_folder, const char* from, int to_folder,
                                          const char* to) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link at `to`, even one pointing nowhere, count as present, so it
  // too gives EEXIST.
  if (::fstatat(to_folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return unexpected(os_file_error(EEXIST));
  }
  // Only ENOENT means the name is free; any other failure of the look, such as EACCES, is returned
  // without renaming.
  if (errno != ENOENT) return unexpected(os_file_error(errno));
  if (::renameat(from_folder, from, to_folder, to) != 0) return unexpected(os_file_error(errno));
  return {};
}

// Renames into the project without replacing anything, in one step where the file system can;
// see rename_new_into. `from` is this program's own name, so nobody saves there between the link
// and the unlink.
Result<void, FileError> rename_no_replace(int from_folder, const char* from, int to_folder,
                                          const char* to) {
  // With RENAME_NOREPLACE the kernel refuses with EEXIST in the same step as the rename, so
  // nothing at `to` can be replaced.
  if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return {};
  // Only an unknown flag falls through to the fallbacks; EEXIST and every other failure are
  // returned as they are.
  if (!is_unsupported_flag(errno)) return unexpected(os_file_error(errno));
  // A link can't replace anything either; the old name goes once the new one stands.
  if (::linkat(from_folder, from, to_folder, to, 0) == 0) {
    (void)::unlinkat(from_folder, from, 0);
    return {};
  }
  // EEXIST from linkat means the name is taken; any error that doesn't mean missing hard-link
  // support is returned too, so only EPERM, EOPNOTSUPP or ENOSYS reach the look-then-rename step.
  if (errno == EEXIST || !is_unsupported_link(errno)) return unexpected(os_file_error(errno));
  // Neither: look just before the rename.
  return rename_after_look(from_folder, from, to_folder, to);
}

// Renames onto a name of this program's own without replacing anything; see rename_out_of.
Result<void, FileError> rename_to_own(int from_folder, const char* from, int to_folder,
                                      const char* to) {
  // No link-and-unlink step here: an unknown flag goes straight to the look before a plain rename.
  if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return {};
  if (!is_unsupported_flag(errno)) return unexpected(os_file_error(errno));
  return rename_after_look(from_folder, from, to_folder, to);
}

// The error of a failed openat of `name` in `folder`: a symbolic link there gives link_in_path.
FileError open_failure(int folder, const std::string& name, int errno_value) {
  // With O_NOFOLLOW a link at the name gives ELOOP, or ENOTDIR with O_DIRECTORY, but a non-folder
  // in the path can give them too; the look without following tells a link apart, and otherwise
  // the original errno is reported.
  if (errno_value == ELOOP || errno_value == ENOTDIR) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return file_refusal(FileErrorKind::link_in_path);
    }
  }
  return os_file_error(errno_value);
}

}  // namespace

// The self-check keeps x = std::move(x) from closing the descriptor it would keep; otherwise the
// old descriptor is closed before the other's is taken.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Splits at every '/', keeping empty parts: "a/b/c" gives a, b, c; "a//b" gives a, "", b; "a/"
// gives a, ""; and "" gives one empty part. The result is never empty, which open_parent_folders
// relies on when it takes back().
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

Result<FolderChain, FileError> open_folder_chain(const std::filesystem::path& root,
                                                 const std::vector<std::string>& folders,
                                                 bool create) {
  auto root_fd = open_root_folder(root);
  if (!root_fd) return unexpected(root_fd.error());
  FolderChain chain;
  chain.folders.push_back(std::move(*root_fd));
  for (const auto& name : folders) {
    const int parent = chain.parent();
    auto folder = open_folder_at(parent, name);
    // Only a missing folder is made, and only with `create`; a link, a non-folder or a refused
    // open is returned as it failed.
    if (!folder && create && folder.error().os == std::errc::no_such_file_or_directory) {
      // EEXIST is let through because another process may make the folder between the failed open
      // and mkdirat; the second open still refuses a link made there. New folders get 0777 less
      // the umask.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return unexpected(os_file_error(errno));
      }
      folder = open_folder_at(parent, name);
    }
    if (!folder) return unexpected(folder.error());
    // folders and names grow together, so names[i] names folders[i + 1] and parent() is the
    // deepest folder opened.
    chain.folders.push_back(std::move(*folder));
    chain.names.push_back(name);
  }
  return chain;
}

Result<ParentFolders, FileError> open_parent_folders(const std::filesystem::path& root,
                                                     std::string_view rel, bool create) {
  auto folders = split_rel_path(rel);
  // "a/b/f.txt" opens root, a and b and keeps "f.txt" as the name; "f.txt" alone opens only the
  // root.
  auto name = std::move(folders.back());
  folders.pop_back();
  auto chain = open_folder_chain(root, folders, create);
  if (!chain) return unexpected(chain.error());
  return ParentFolders{std::move(*chain), std::move(name)};
}

Result<UniqueFd, FileError> open_folder_at(int folder, const std::string& name) {
  int fd = ::openat(folder, name.c_str(), folder_flags);
  if (fd < 0) return unexpected(open_failure(folder, name, errno));
  return UniqueFd(fd);
}

Result<EntryStatus, FileError> entry_status_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(os_file_error(errno));
  }
  return status_of(st);
}

Result<EntryStatus, FileError> regular_status_at(int folder, const std::string& name) {
  auto status = entry_status_at(folder, name);
  if (!status) return status;
  return require_regular(*status);
}

Result<EntryStatus, FileError> file_status(int fd) {
  return open_status(fd);
}

Result<OpenFile, FileError> open_regular_at(int folder, const std::string& name) {
  // Look first, so that a device or FIFO is never opened at all.
  auto regular = regular_status_at(folder, name);
  if (!regular) return unexpected(regular.error());
  // O_NONBLOCK keeps an entry swapped to a FIFO after the look from blocking this open;
  // checked_regular then refuses it.
  int fd = ::openat(folder, name.c_str(), read_flags);
  if (fd < 0) return unexpected(open_failure(folder, name, errno));
  // Check again on the open file: the entry may have been swapped since it was looked at.
  return checked_regular(UniqueFd(fd));
}

Result<OpenFile, FileError> open_regular(const std::filesystem::path& file) {
  struct stat st {};
  // lstat leaves only the last component unfollowed; folders higher up the path are resolved as
  // usual.
  if (::lstat(file.c_str(), &st) != 0) return unexpected(os_file_error(errno));
  auto regular = require_regular(status_of(st));
  if (!regular) return unexpected(regular.error());
  int fd = ::open(file.c_str(), read_flags);
  if (fd < 0) return unexpected(os_file_error(errno));
  return checked_regular(UniqueFd(fd));
}

// Walks one part at a time from the root: for "a/b/c" where b is a regular file it looks at a and
// b and stops before c, and a missing a ends the walk with success.
Result<void, FileError> check_no_links(const std::filesystem::path& root, std::string_view rel) {
  auto parts = split_rel_path(rel);
  auto folder = open_root_folder(root);
  if (!folder) return unexpected(folder.error());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto status = entry_status_at(folder->get(), parts[i]);
    if (!status && status.error().os == std::errc::no_such_file_or_directory) return {};
    if (!status) return unexpected(status.error());
    if (status->kind == EntryKind::link) {
      return unexpected(file_refusal(FileErrorKind::link_in_path));
    }
    // The last part is only looked at, never opened; a non-folder part ends the walk because
    // nothing can lie below it.
    if (i + 1 == parts.size() || status->kind != EntryKind::folder) return {};
    auto next = open_folder_at(folder->get(), parts[i]);
    if (!next) return unexpected(next.error());
    *folder = std::move(*next);
  }
  return {};
}

Result<UniqueFd, FileError> create_file_at(int folder, const std::string& name, CreateMode mode,
                                           unsigned permissions) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // fresh adds O_EXCL, which fails with EEXIST on any existing entry, links included; replace adds
  // O_TRUNC, which empties an existing file as it opens.
  flags |= mode == CreateMode::fresh ? O_EXCL : O_TRUNC;
  int fd = ::openat(folder, name.c_str(), flags, permissions);
  if (fd < 0) return unexpected(open_failure(folder, name, errno));
  UniqueFd file(fd);
  // An exclusive create made a new regular file: nothing else was there to be opened.
  if (mode == CreateMode::fresh) return file;
  // In replace mode an existing FIFO or device may have been opened, O_NONBLOCK keeping the open
  // from waiting; fstat on the descriptor refuses it, and returning closes it.
  auto status = open_status(fd);
  if (!status) return unexpected(status.error());
  if (status->kind != EntryKind::regular) {
    return unexpected(file_refusal(FileErrorKind::not_regular_file));
  }
  return file;
}

// Retries only when a signal interrupts the read; a short read is returned as it is, and 0 means
// the end of the file or an empty buffer.
Result<std::size_t, FileError> read_some(int fd, std::span<std::uint8_t> buffer) {
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return unexpected(os_file_error(errno));
  }
}

// write may take fewer bytes than asked, so the loop moves past what was written and asks again;
// an empty span returns at once without calling write.
Result<void, FileError> write_all(int fd, std::span<const std::uint8_t> data) {
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t wrote = ::write(fd, next, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return unexpected(os_file_error(errno));
    next += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  return {};
}

Result<void, FileError> close_file(UniqueFd fd) {
  // release hands the descriptor to close so the destructor won't close it again; the descriptor
  // is gone even when close reports an error.
  if (::close(fd.release()) != 0) return unexpected(os_file_error(errno));
  return {};
}

Result<void, FileError> rename_into(const std::filesystem::path& from, int folder,
                                    const std::string& name) {
  // AT_FDCWD resolves `from` against the working directory; renameat replaces an entry named
  // `name`, a link itself rather than its target.
  if (::renameat(AT_FDCWD, from.c_str(), folder, name.c_str()) != 0) {
    return unexpected(os_file_error(errno));
  }
  return {};
}

Result<void, FileError> rename_new_into(const std::filesystem::path& from, int folder,
                                        const std::string& name) {
  return rename_no_replace(AT_FDCWD, from.c_str(), folder, name.c_str());
}

Result<void, FileError> exchange_into(const std::filesystem::path& from, int folder,
                                      const std::string& name) {
  if (::renameat2(AT_FDCWD, from.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) return {};
  // EINVAL, ENOSYS and EOPNOTSUPP all become EOPNOTSUPP, so a caller tests one value before
  // choosing another way.
  if (is_unsupported_flag(errno)) return unexpected(os_file_error(EOPNOTSUPP));
  return unexpected(os_file_error(errno));
}

Result<void, FileError> rename_out_of(int folder, const std::string& name,
                                      const std::filesystem::path& to) {
  return rename_to_own(folder, name.c_str(), AT_FDCWD, to.c_str());
}

Result<void, FileError> rename_to_own_name(const std::filesystem::path& from, int folder,
                                           const std::string& name) {
  return rename_to_own(AT_FDCWD, from.c_str(), folder, name.c_str());
}

Result<EntryStatus, FileError> entry_status(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return unexpected(os_file_error(errno));
  return status_of(st);
}

// Without AT_REMOVEDIR, unlinkat fails on a folder; a link is removed itself, not its target.
Result<void, FileError> remove_file_at(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) != 0) return unexpected(os_file_error(errno));
  return {};
}

Result<void, FileError> sync_to_disk(int fd) {
  if (::fsync(fd) != 0) return unexpected(os_file_error(errno));
  return {};
}

// syncfs flushes the whole file system holding the descriptor, not only this folder, which is
// opened like a root, following links.
Result<void, FileError> sync_volume(const std::filesystem::path& folder) {
  auto fd = open_root_folder(folder);
  if (!fd) return unexpected(fd.error());
  if (::syncfs(fd->get()) != 0) return unexpected(os_file_error(errno));
  return {};
}

// A folder that still has entries, a non-folder or a missing name gives false; the errno is not
// passed on.
bool remove_empty_folder_at(int folder, const std::string& name) {
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

// If fdopendir fails, the UniqueFd still owns the descriptor and closes it on return, leaving dir_
// null so next() yields nothing and fd() gives -1.
FolderListing::FolderListing(UniqueFd folder) {
  if (folder.get() < 0) return;
  DIR* dir = ::fdopendir(folder.get());
  if (dir != nullptr) folder.release();  // the stream owns the descriptor now
  dir_ = dir;
}

FolderListing::FolderListing(FolderListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

// Closes its own stream before taking the other's; the other is left null so its destructor closes
// nothing.
FolderListing& FolderListing::operator=(FolderListing&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

// readdir returns null both at the end and on an error, and errno isn't checked, so both end the
// listing the same way; entries come in the file system's order.
std::optional<std::string> FolderListing::next() {
  if (dir_ == nullptr) return std::nullopt;
  while (dirent* entry = ::readdir(static_cast<DIR*>(dir_))) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
  return std::nullopt;
}

// dirfd gives the descriptor the stream owns; it stays valid only while this listing lives and
// must not be closed by the caller.
int FolderListing::fd() const {
  return dir_ == nullptr ? -1 : ::dirfd(static_cast<DIR*>(dir_));
}

}  // namespace velmora::platform
