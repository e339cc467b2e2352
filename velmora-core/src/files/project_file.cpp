/*
 * Turns a project-relative path into a file name or an open file under the root. The path's text
 * is checked against path_rules before any disk call, and the platform layer's no-follow helpers
 * do the rest. The resolve functions and create_project_folders return a path for later use.
 * project_path_presence and open_project_file open the entry's parent folders and act on the entry
 * through the parent's descriptor. read_project_file needs a ProjectFile from open_project_file.
 */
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
  // The stricter shareable rules come first. resolve_project_path then checks validity again,
  // which a shareable path passes, and does the link check.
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

PathPresence project_path_presence(const std::filesystem::path& root, std::string_view rel) {
  // Gone means a part of the path is missing, or a folder on the way is something else now.
  const auto gone = [](const FileError& error) {
    return error.kind == FileErrorKind::os && (error.os == std::errc::no_such_file_or_directory ||
                                               error.os == std::errc::not_a_directory);
  };
  // The root is opened on its own first, so a missing or unreadable root gives unknown rather than
  // absent; only a missing part below the root counts as gone.
  if (!is_shareable_path(rel) || !platform::open_root_folder(root)) return PathPresence::unknown;
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return gone(at.error()) ? PathPresence::absent : PathPresence::unknown;
  auto status = platform::entry_status_at(at->parent(), at->name);
  if (!status) return gone(status.error()) ? PathPresence::absent : PathPresence::unknown;
  // A folder at the path counts as absent because no file is there.
  return status->kind == platform::EntryKind::folder ? PathPresence::absent : PathPresence::present;
}

Result<ProjectFile, FileError> open_project_file(const std::filesystem::path& root,
                                                 std::string_view rel) {
  if (!is_shareable_path(rel)) return unexpected(file_refusal(FileErrorKind::not_shareable));
  auto at = platform::open_parent_folders(root, rel, false);
  if (!at) return unexpected(at.error());
  auto file = platform::open_regular_at(at->parent(), at->name);
  if (!file) return unexpected(file.error());
  // Size and time come from the status taken at opening, so they describe that moment even if the
  // file changes later.
  return ProjectFile{std::move(file->fd), file->status.size, file->status.modified};
}

Result<std::size_t, FileError> read_project_file(ProjectFile& file,
                                                 std::span<std::uint8_t> buffer) {
  return platform::read_some(file.fd.get(), buffer);
}

}  // namespace velmora
