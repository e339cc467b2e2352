#pragma once
// Backups of project files that are about to be replaced or deleted, kept in
// ".velmora_backup/<stamp>/" under the project root.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "platform/no_follow.hpp"

namespace velmora {

/// Name of the backup folder in the project root; never shared, as it begins with '.'.
inline constexpr std::string_view backup_folder_name = ".velmora_backup";

/// The current UTC time as "YYYY-MM-DD_hh-mm-ss".
std::string backup_stamp();

/// The stamp of a time in whole seconds since 1970-01-01 UTC; earlier times count as 1970.
std::string backup_stamp_at(std::int64_t unix_seconds);

/// Copies the shareable project file `rel` to ".velmora_backup/<stamp>/<rel>", making missing
/// folders, and gives the stamp folder. An earlier backup there is never overwritten: the copy
/// then gets the first free name "name (2).ext", "name (3).ext" and so on. A stamp that isn't
/// one plain folder name, a link on either path, or a source that isn't a regular file is
/// refused; a failed copy leaves no partial file.
Result<std::filesystem::path, FileError> backup_file(const std::filesystem::path& root,
                                                     std::string_view stamp, std::string_view rel);

/// The open folder of one project file's backup, made ready before the file leaves the project.
struct BackupPlace {
  platform::FolderChain folders;  ///< the root, ".velmora_backup", the stamp, the file's folders
  std::string name;               ///< the file's own name
  std::filesystem::path stamp_folder;
};

/// Opens the folder that takes the shareable project file `rel` under ".velmora_backup/<stamp>/",
/// making missing folders. Files move into it by rename, so it must lie on the project's volume:
/// one on another volume is refused with other_volume, as are a stamp that isn't one plain folder
/// name and a link on the way.
Result<BackupPlace, FileError> open_backup_place(const std::filesystem::path& root,
                                                 std::string_view stamp, std::string_view rel);

/// Renames `from` (a file this program took out of the project, under a name of its own on the
/// project's volume) into `place`: the very file, so writes still arriving through a handle open
/// on it land in the backup. It takes the file's name, or the first free "name (2).ext",
/// "name (3).ext" and so on; an earlier backup is never replaced. Gives the stamp folder.
Result<std::filesystem::path, FileError> move_into_backup(const BackupPlace& place,
                                                          const std::filesystem::path& from);

}  // namespace velmora
