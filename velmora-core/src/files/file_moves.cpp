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

}  // namespace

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
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  const platform::FolderChain& chain = at->chain;
  const std::string& name = at->name;
  auto status = platform::entry_status_at(chain.parent(), name);
  if (!status) return unexpected(status.error());
  if (status->kind == platform::EntryKind::link) {
    return unexpected(file_refusal(FileErrorKind::link_in_path));
  }
  if (status->kind == platform::EntryKind::folder) {
    return unexpected(os_file_error(EISDIR));
  }
  auto removed = platform::remove_file_at(chain.parent(), name);
  if (!removed) return removed;
  // Each folder is removed by name inside its open parent: folders[0], the root, is never a
  // candidate, whatever form the root's path was given in.
  for (std::size_t i = chain.names.size(); i > 0; --i) {
    const auto& folder_name = chain.names[i - 1];
    if (!platform::remove_empty_folder_at(chain.folders[i - 1].get(), folder_name)) break;
  }
  return {};
}

}  // namespace velmora
