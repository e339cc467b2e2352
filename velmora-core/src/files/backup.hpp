#pragma once
// Backups of project files that are about to be replaced or deleted, kept in
// ".velmora_backup/<stamp>/" under the project root.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_error.hpp"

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

}  // namespace velmora
