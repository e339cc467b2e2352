#include "files/file_moves.hpp"

#include <cerrno>

#include "files/path_rules.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

// A link, or anything but a regular file, at `name` is refused; a missing entry is fine.
Result<void, FileError> check_replaceable(int folder, const std::string& name) {
  auto regular = platform::regular_status_at(folder, name);
  if (!regular && regular.error().os != std::errc::no_such_file_or_directory) {
    return unexpected(regular.error());
  }
  return {};
}

// Whether `now` is the regular file `seen` described, its content untouched. A move of ours
// changes the change time only, so this holds across one.
bool is_same_file(const Result<platform::EntryStatus, FileError>& now,
                  const platform::EntryStatus& seen) {
  return now && now->kind == platform::EntryKind::regular && now->file_id == seen.file_id &&
         now->size == seen.size && now->modified == seen.modified;
}

// Whether the entry `name` is still the file `seen` described, with nothing written or touched
// since: until something of ours moves, the change time tells what the modification time may not.
bool is_unchanged(int folder, const std::string& name, const platform::EntryStatus& seen) {
  auto now = platform::entry_status_at(folder, name);
  return is_same_file(now, seen) && now->changed == seen.changed;
}

// The folders above the shareable project file `rel` with a regular file at its name, ready for
// its deletion; a link there is refused, and so is a folder.
Result<platform::ParentFolders, FileError> open_deletion(const std::filesystem::path& root,
                                                         std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  auto status = platform::entry_status_at(at->parent(), at->name);
  if (!status) return unexpected(status.error());
  if (status->kind == platform::EntryKind::link) {
    return unexpected(file_refusal(FileErrorKind::link_in_path));
  }
  if (status->kind == platform::EntryKind::folder) return unexpected(os_file_error(EISDIR));
  return at;
}

// Removes the folders of `chain` that are empty, from the innermost upwards, stopping at the
// first that isn't. Each is removed by name inside its open parent: folders[0], the root, is
// never a candidate, whatever form the root's path was given in.
void prune_empty_folders(const platform::FolderChain& chain) {
  for (std::size_t i = chain.names.size(); i > 0; --i) {
    const auto& folder_name = chain.names[i - 1];
    if (!platform::remove_empty_folder_at(chain.folders[i - 1].get(), folder_name)) break;
  }
}

Placement kept(std::filesystem::path moved_to = {}) {
  return {Placement::kept, std::move(moved_to)};
}

// Renames the file `from`, under a name of this program's own, to the free name `to`.
Result<void, FileError> move_to_own_name(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  auto folder = platform::open_root_folder(to.parent_path());
  if (!folder) return unexpected(folder.error());
  return platform::rename_to_own_name(from, folder->get(), to.filename().string());
}

// `temp` was swapped in: what came out, now under `temp`'s name, moves on to `aside` when it is
// the file seen; anything else is swapped back. `mine` is the new file's facts.
Placement after_swap(const std::filesystem::path& temp, const platform::ParentFolders& at,
                     const platform::EntryStatus& seen, const platform::EntryStatus& mine,
                     const std::filesystem::path& aside) {
  if (is_same_file(platform::entry_status(temp), seen)) {
    if (move_to_own_name(temp, aside)) return Placement{Placement::placed, aside};
    return Placement{Placement::placed, temp};
  }
  auto back = platform::exchange_into(temp, at.parent(), at.name);
  if (back && is_same_file(platform::entry_status(temp), mine)) return kept();
  // Under `temp`'s name now is a save of the person's: the one that came out where the swap back
  // failed, or one saved anew over the new file, which the swap back brought out. Moved aside, it
  // outlives the caller's temporary file.
  if (move_to_own_name(temp, aside)) return Placement{Placement::stranded, aside};
  return Placement{Placement::stranded, temp};
}

}  // namespace

Result<Placement, FileError> replace_by_moving_aside(const std::filesystem::path& temp,
                                                     const platform::ParentFolders& at,
                                                     const platform::EntryStatus& seen,
                                                     const std::filesystem::path& aside) {
  if (!is_unchanged(at.parent(), at.name, seen)) return kept();
  auto moved = platform::rename_out_of(at.parent(), at.name, aside);
  if (!moved && moved.error().os == std::errc::no_such_file_or_directory) return kept();
  if (!moved) return unexpected(moved.error());
  if (!is_same_file(platform::entry_status(aside), seen)) {
    // Written just before it moved: it goes back, unless a file saved anew holds the path.
    if (platform::rename_new_into(aside, at.parent(), at.name)) return kept();
    return Placement{Placement::stranded, aside};
  }
  auto placed = platform::rename_new_into(temp, at.parent(), at.name);
  if (placed) return Placement{Placement::placed, aside};
  // Saved anew meanwhile, or the move failed: the file seen goes back where nothing else is;
  // otherwise it stays out, at `aside`, and the file saved there stays.
  if (platform::rename_new_into(aside, at.parent(), at.name)) {
    if (placed.error().os == std::errc::file_exists) return kept();
    return unexpected(placed.error());
  }
  return kept(aside);
}

Result<Placement, FileError> replace_if_unchanged(const std::filesystem::path& temp,
                                                  const platform::ParentFolders& at,
                                                  const std::optional<platform::EntryStatus>& seen,
                                                  const std::filesystem::path& aside) {
  if (!seen) {
    auto placed = platform::rename_new_into(temp, at.parent(), at.name);
    if (!placed && placed.error().os == std::errc::file_exists) return kept();
    if (!placed) return unexpected(placed.error());
    return Placement{};
  }
  if (!is_unchanged(at.parent(), at.name, *seen)) return kept();
  auto mine = platform::entry_status(temp);
  if (!mine) return unexpected(mine.error());
  auto swapped = platform::exchange_into(temp, at.parent(), at.name);
  if (swapped) return after_swap(temp, at, *seen, *mine, aside);
  if (swapped.error().os != std::errc::operation_not_supported) {
    return unexpected(swapped.error());
  }
  return replace_by_moving_aside(temp, at, *seen, aside);
}

Result<void, FileError> move_into_project(const std::filesystem::path& temp,
                                          const std::filesystem::path& root, std::string_view rel) {
  auto at = open_move_destination(root, rel);
  if (!at) return unexpected(at.error());
  return move_into_folders(temp, *at);
}

Result<platform::ParentFolders, FileError> open_move_destination(const std::filesystem::path& root,
                                                                 std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  return platform::open_parent_folders(root, rel, true);
}

Result<void, FileError> move_into_folders(const std::filesystem::path& temp,
                                          const platform::ParentFolders& at) {
  auto replaceable = check_replaceable(at.parent(), at.name);
  if (!replaceable) return replaceable;
  return platform::rename_into(temp, at.parent(), at.name);
}

Result<void, FileError> delete_and_prune(const std::filesystem::path& root, std::string_view rel) {
  auto at = open_deletion(root, rel);
  if (!at) return unexpected(at.error());
  auto removed = platform::remove_file_at(at->parent(), at->name);
  if (!removed) return removed;
  prune_empty_folders(at->chain);
  return {};
}

Result<Removal, FileError> delete_if_unchanged(const std::filesystem::path& root,
                                               std::string_view rel,
                                               const platform::EntryStatus& seen,
                                               const std::filesystem::path& aside) {
  auto at = open_deletion(root, rel);
  if (!at && at.error().os == std::errc::no_such_file_or_directory) return Removal{};
  if (!at) return unexpected(at.error());
  if (!is_unchanged(at->parent(), at->name, seen)) return Removal{Removal::kept, {}};
  auto moved = platform::rename_out_of(at->parent(), at->name, aside);
  if (!moved && moved.error().os == std::errc::no_such_file_or_directory) return Removal{};
  if (!moved) return unexpected(moved.error());
  if (!is_same_file(platform::entry_status(aside), seen)) {
    // Written just before it moved: it goes back, unless a new file took the path meanwhile.
    if (platform::rename_new_into(aside, at->parent(), at->name)) return Removal{Removal::kept, {}};
    return Removal{Removal::stranded, aside};
  }
  prune_empty_folders(at->chain);
  return Removal{Removal::removed, aside};
}

}  // namespace velmora
