#include "files/file_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/folder_chain.hpp"
#include "files/path_rules.hpp"

namespace velmora {
namespace {

// A link, or anything but a regular file, at `name` is refused; a missing entry is fine.
Result<void, FileError> check_replaceable(int folder, const std::string& name) {
  struct stat st {};
  auto regular = stat_regular_at(folder, name, st);
  if (!regular && regular.error().os == std::errc::no_such_file_or_directory) return {};
  return regular;
}

}  // namespace

Result<void, FileError> move_into_project(const std::filesystem::path& temp,
                                          const std::filesystem::path& root, std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = open_parent_folders(root, rel, true);
  if (!at) return unexpected(at.error());
  auto replaceable = check_replaceable(at->parent(), at->name);
  if (!replaceable) return replaceable;
  // renameat replaces the entry itself, never what a link there would point to.
  if (::renameat(AT_FDCWD, temp.c_str(), at->parent(), at->name.c_str()) != 0) {
    return unexpected(os_file_error(errno));
  }
  return {};
}

Result<void, FileError> delete_and_prune(const std::filesystem::path& root, std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  const FolderChain& chain = at->chain;
  const std::string& name = at->name;
  struct stat st {};
  if (::fstatat(chain.parent(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(os_file_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return unexpected(file_refusal(FileErrorKind::link_in_path));
  if (S_ISDIR(st.st_mode)) return unexpected(os_file_error(EISDIR));
  if (::unlinkat(chain.parent(), name.c_str(), 0) != 0) return unexpected(os_file_error(errno));
  // Each folder is removed by name inside its open parent: folders[0], the root, is never a
  // candidate, whatever form the root's path was given in.
  for (std::size_t i = chain.names.size(); i > 0; --i) {
    const auto& folder_name = chain.names[i - 1];
    if (::unlinkat(chain.folders[i - 1].get(), folder_name.c_str(), AT_REMOVEDIR) != 0) break;
  }
  return {};
}

}  // namespace velmora
