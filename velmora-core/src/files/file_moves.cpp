#include "files/file_moves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/folder_chain.hpp"
#include "files/path_rules.hpp"

namespace velmora {
namespace {

struct SplitPath {
  std::vector<std::string> folders;
  std::string name;
};

SplitPath split_parent(std::string_view rel) {
  auto parts = split_rel_path(rel);
  auto name = std::move(parts.back());
  parts.pop_back();
  return {std::move(parts), std::move(name)};
}

// A link, or anything but a regular file, at `name` is refused; a missing entry is fine.
Result<void, FileError> check_replaceable(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(os_file_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return unexpected(file_refusal(FileErrorKind::link_in_path));
  if (!S_ISREG(st.st_mode)) return unexpected(file_refusal(FileErrorKind::not_regular_file));
  return {};
}

}  // namespace

Result<void, FileError> move_into_project(const std::filesystem::path& temp,
                                          const std::filesystem::path& root, std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto [folders, name] = split_parent(rel);
  auto chain = open_folder_chain(root, folders, true);
  if (!chain) return unexpected(chain.error());
  auto replaceable = check_replaceable(chain->parent(), name);
  if (!replaceable) return replaceable;
  // renameat replaces the entry itself, never what a link there would point to.
  if (::renameat(AT_FDCWD, temp.c_str(), chain->parent(), name.c_str()) != 0) {
    return unexpected(os_file_error(errno));
  }
  return {};
}

Result<void, FileError> delete_and_prune(const std::filesystem::path& root, std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto [folders, name] = split_parent(rel);
  auto chain = open_folder_chain(root, folders, false);
  if (!chain) return unexpected(chain.error());
  struct stat st {};
  if (::fstatat(chain->parent(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(os_file_error(errno));
  }
  if (S_ISLNK(st.st_mode)) return unexpected(file_refusal(FileErrorKind::link_in_path));
  if (S_ISDIR(st.st_mode)) return unexpected(os_file_error(EISDIR));
  if (::unlinkat(chain->parent(), name.c_str(), 0) != 0) return unexpected(os_file_error(errno));
  // Each folder is removed by name inside its open parent: folders[0], the root, is never a
  // candidate, whatever form the root's path was given in.
  for (std::size_t i = chain->names.size(); i > 0; --i) {
    const auto& folder_name = chain->names[i - 1];
    if (::unlinkat(chain->folders[i - 1].get(), folder_name.c_str(), AT_REMOVEDIR) != 0) break;
  }
  return {};
}

}  // namespace velmora
