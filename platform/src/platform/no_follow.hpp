#pragma once
// Files and folders reached from an open folder without following symbolic links. Every file
// operation below a project root goes through these: each folder on a path is opened relative to
// its parent with O_NOFOLLOW, so a link swapped in anywhere below the root is never followed, and
// anything but a regular file is refused before its content is touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/file_error.hpp"

namespace velmora::platform {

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

/// What a folder entry is, looked at without following a link.
enum class EntryKind { regular, folder, link, other };

/// The facts of one folder entry or open file.
struct EntryStatus {
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;      ///< bytes
  std::uint64_t modified = 0;  ///< 100-ns intervals since 1601-01-01 UTC
  unsigned permissions = 0;    ///< the owner, group and others bits (0777)
  std::uint64_t file_id = 0;   ///< the file's number on its volume (its inode)
  /// When the file or its facts last changed (content, times, rights, names), in the units of
  /// `modified`. Only the system sets it: a tool that restores `modified` moves this on.
  std::uint64_t changed = 0;
  std::uint64_t volume = 0;  ///< the number of the volume it lies on
};

/// The open folders from the root down to one file's parent folder.
struct FolderChain {
  std::vector<UniqueFd> folders;   ///< folders[0] is the root
  std::vector<std::string> names;  ///< names[i] names folders[i + 1] inside folders[i]
  int parent() const { return folders.back().get(); }
};

/// The open folders of one relative path, all but its last part, and that last part's name.
struct ParentFolders {
  FolderChain chain;
  std::string name;  ///< the last part, inside chain.parent()
  int parent() const { return chain.parent(); }
};

/// A regular file open for reading, with its facts taken from the open file.
struct OpenFile {
  UniqueFd fd;
  EntryStatus status;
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

/// Opens the folder `name` in `folder`; a link there is refused with link_in_path.
Result<UniqueFd, FileError> open_folder_at(int folder, const std::string& name);

/// Looks at `name` in `folder` without following a link; a missing entry is the system's
/// "no such file" error.
Result<EntryStatus, FileError> entry_status_at(int folder, const std::string& name);

/// Looks at `name` in `folder` like entry_status_at: a link is refused with link_in_path,
/// anything else but a regular file with not_regular_file.
Result<EntryStatus, FileError> regular_status_at(int folder, const std::string& name);

/// The facts of an open file or folder.
Result<EntryStatus, FileError> file_status(int fd);

/// Opens `name` in `folder` for reading, without following a link or blocking on a FIFO;
/// anything but a regular file is refused before its content is touched.
Result<OpenFile, FileError> open_regular_at(int folder, const std::string& name);

/// Opens a path for reading like open_regular_at, its last component not followed.
Result<OpenFile, FileError> open_regular(const std::filesystem::path& file);

/// Looks at each existing part of `rel` below the root; a link anywhere is refused with
/// link_in_path. The walk ends quietly at the first part that doesn't exist or isn't a folder.
Result<void, FileError> check_no_links(const std::filesystem::path& root, std::string_view rel);

/// How create_file_at treats an entry of that name.
enum class CreateMode {
  replace,  ///< an existing regular file is emptied
  fresh,    ///< an existing entry fails with the system's "file exists" error
};

/// Creates `name` in `folder` for writing, with `permissions` (less the umask) when new; a link
/// at the name is refused with link_in_path, and anything but a regular file with
/// not_regular_file.
Result<UniqueFd, FileError> create_file_at(int folder, const std::string& name, CreateMode mode,
                                           unsigned permissions = 0666);

/// Reads up to `buffer.size()` bytes from the file's current position; 0 at its end.
Result<std::size_t, FileError> read_some(int fd, std::span<std::uint8_t> buffer);

/// Writes all of `data` at the file's current position.
Result<void, FileError> write_all(int fd, std::span<const std::uint8_t> data);

/// Closes the file, giving the error a delayed write reports at close.
Result<void, FileError> close_file(UniqueFd fd);

/// Renames the file `from` to `name` in `folder`, replacing the entry itself (never what a link
/// there would point to).
Result<void, FileError> rename_into(const std::filesystem::path& from, int folder,
                                    const std::string& name);

/// Renames the file `from` to `name` in `folder` only while nothing is there: an entry there,
/// even one made a moment before, fails with the system's "file exists" error and stays. Where
/// the file system can't refuse in the same step, the file is linked under the new name and its
/// old name removed; where it has no links either, the name is looked at just before the rename.
Result<void, FileError> rename_new_into(const std::filesystem::path& from, int folder,
                                        const std::string& name);

/// Swaps the file `from` and the entry `name` in `folder` in one step: afterwards `from` names
/// what was at `name`. A file system that can't swap gives the system's "operation not
/// supported" error, and nothing moves.
Result<void, FileError> exchange_into(const std::filesystem::path& from, int folder,
                                      const std::string& name);

/// Renames the entry `name` in `folder` to the path `to`, only while nothing is there. `to` must
/// be a name that only this program makes (a fresh name in a folder of its own): where the file
/// system can't refuse in the same step, `to` is looked at just before a plain rename. The entry
/// is never linked under `to` and then unlinked by its old name, which would delete a file saved
/// at `name` in between.
Result<void, FileError> rename_out_of(int folder, const std::string& name,
                                      const std::filesystem::path& to);

/// Renames the file `from`, a name this program made, to `name` in `folder`, a free name of its
/// own (as rename_out_of).
Result<void, FileError> rename_to_own_name(const std::filesystem::path& from, int folder,
                                           const std::string& name);

/// Looks at a path without following a link at its end.
Result<EntryStatus, FileError> entry_status(const std::filesystem::path& file);

/// Removes the file (not folder) entry `name` in `folder`.
Result<void, FileError> remove_file_at(int folder, const std::string& name);

/// Makes the open file's content and facts, or the open folder's entries, last through a power
/// loss: after a rename, syncing the folder is what keeps the new name.
Result<void, FileError> sync_to_disk(int fd);

/// Makes everything written so far to the volume that holds `folder` last through a power loss.
Result<void, FileError> sync_volume(const std::filesystem::path& folder);

/// Removes the folder `name` in `folder` if it is empty; false when it wasn't removed.
bool remove_empty_folder_at(int folder, const std::string& name);

/// The entries of one open folder, read one at a time ("." and ".." left out).
class FolderListing {
 public:
  /// Takes over `folder`; an invalid descriptor gives a listing with no entries.
  explicit FolderListing(UniqueFd folder);
  FolderListing(FolderListing&& other) noexcept;
  FolderListing& operator=(FolderListing&& other) noexcept;
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  ~FolderListing();

  /// The next entry's name, or none at the end (or on a read error).
  std::optional<std::string> next();
  /// The listed folder's descriptor, for the *_at functions; -1 when it couldn't be listed.
  int fd() const;

 private:
  void* dir_ = nullptr;  // the system's DIR stream
};

}  // namespace velmora::platform
