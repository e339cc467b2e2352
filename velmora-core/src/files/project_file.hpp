#pragma once
// Safe access to one file of the project folder by its relative path. The relay and the client
// go through these for every file they read, write, back up or delete: a path that breaks the
// rules, or that reaches through a symbolic link below the root, never touches the disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "platform/no_follow.hpp"

namespace velmora {

/// The file name for a shareable `rel` under `root`, refused (not_shareable, link_in_path) when
/// `rel` fails is_shareable_path or a folder on it, or the file itself, is a symbolic link. Parts
/// that don't exist yet are fine: the result may name a file about to be written.
Result<std::filesystem::path, FileError> resolve_shareable_path(const std::filesystem::path& root,
                                                                std::string_view rel);

/// As resolve_shareable_path, for any path that passes is_valid_rel_path (such as the fixed
/// ".godot/velmora_tmp" and ".godot/velmora_session").
Result<std::filesystem::path, FileError> resolve_project_path(const std::filesystem::path& root,
                                                              std::string_view rel);

/// Creates the folder `rel` (a valid relative path) and its missing parents under `root`,
/// refusing symbolic links on the way; gives the folder's path.
Result<std::filesystem::path, FileError> create_project_folders(const std::filesystem::path& root,
                                                                std::string_view rel);

/// Whether something is at a project path now.
enum class PathPresence {
  absent,   ///< nothing there: a part is missing, a folder on the way is a file, or a folder
  present,  ///< an entry of any other kind, readable or not, of any size, a link included
  unknown,  ///< the root or a folder on the way can't be opened for another reason
};

/// Looks at the shareable project path `rel` without following links.
PathPresence project_path_presence(const std::filesystem::path& root, std::string_view rel);

/// A shareable project file open for reading.
struct ProjectFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;      // bytes, when it was opened
  std::uint64_t modified = 0;  // 100-ns intervals since 1601-01-01 UTC
};

/// Opens a shareable project file for reading without following links; a FIFO, socket, device
/// or folder is refused without being opened.
Result<ProjectFile, FileError> open_project_file(const std::filesystem::path& root,
                                                 std::string_view rel);

/// Reads up to `buffer.size()` bytes from the file's current position; 0 at its end.
Result<std::size_t, FileError> read_project_file(ProjectFile& file, std::span<std::uint8_t> buffer);

}  // namespace velmora
