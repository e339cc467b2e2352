#include "files/project_file.hpp"

#include "files/path_rules.hpp"

namespace velmora {

Result<std::filesystem::path, FileError> resolve_project_path(const std::filesystem::path& root,
                                                              std::string_view rel) {
  if (!is_valid_rel_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto checked = platform::check_no_links(root, rel);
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
  auto chain = platform::open_folder_chain(root, platform::split_rel_path(rel), true);
  if (!chain) return unexpected(chain.error());
  return project_path(root, rel);
}

Result<ProjectFile, FileError> open_project_file(const std::filesystem::path& root,
                                                 std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  auto file = platform::open_regular_at(at->parent(), at->name);
  if (!file) return unexpected(file.error());
  return ProjectFile{std::move(file->fd), file->status.size, file->status.modified};
}

Result<std::size_t, FileError> read_project_file(ProjectFile& file,
                                                 std::span<std::uint8_t> buffer) {
  return platform::read_some(file.fd.get(), buffer);
}

}  // namespace velmora
