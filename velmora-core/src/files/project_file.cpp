#include "files/project_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/path_rules.hpp"

namespace velmora {
namespace {

// Looks at each existing part of `rel` below the root; a link anywhere is refused. The walk
// ends quietly at the first part that doesn't exist.
Result<void, FileError> check_no_links(const std::filesystem::path& root, std::string_view rel) {
  auto parts = split_rel_path(rel);
  auto folder = open_root_folder(root);
  if (!folder) return unexpected(folder.error());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    struct stat st {};
    if (::fstatat(folder->get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return unexpected(os_file_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return unexpected(file_refusal(FileErrorKind::link_in_path));
    if (i + 1 == parts.size() || !S_ISDIR(st.st_mode)) return {};
    int fd = open_folder_at(folder->get(), parts[i].c_str());
    if (fd < 0) return unexpected(open_failure(folder->get(), parts[i], errno));
    *folder = UniqueFd(fd);
  }
  return {};
}

}  // namespace

Result<std::filesystem::path, FileError> resolve_project_path(const std::filesystem::path& root,
                                                              std::string_view rel) {
  if (!is_valid_rel_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto checked = check_no_links(root, rel);
  if (!checked) return unexpected(checked.error());
  return project_path(root, rel);
}

Result<std::filesystem::path, FileError> resolve_shareable_path(const std::filesystem::path& root,
                                                                std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  return resolve_project_path(root, rel);
}

Result<std::filesystem::path, FileError> create_project_folders(const std::filesystem::path& root,
                                                                std::string_view rel) {
  if (!is_valid_rel_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto chain = open_folder_chain(root, split_rel_path(rel), true);
  if (!chain) return unexpected(chain.error());
  return project_path(root, rel);
}

Result<ProjectFile, FileError> open_project_file(const std::filesystem::path& root,
                                                 std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  struct stat st {};
  auto fd = open_regular_at(at->parent(), at->name, st);
  if (!fd) return unexpected(fd.error());
  return ProjectFile{std::move(*fd), static_cast<std::uint64_t>(st.st_size), file_time_of(st)};
}

Result<std::size_t, FileError> read_project_file(ProjectFile& file,
                                                 std::span<std::uint8_t> buffer) {
  while (true) {
    ssize_t got = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return unexpected(os_file_error(errno));
  }
}

}  // namespace velmora
