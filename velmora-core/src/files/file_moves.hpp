#pragma once
// Putting a finished file into the project and taking one out, folders included.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "platform/no_follow.hpp"

namespace velmora {

/// Renames `temp` (on the project's volume) to the shareable project file `rel` in one step,
/// replacing an existing file and first making missing folders. A link on the way, or at the
/// destination, is refused before anything moves.
Result<void, FileError> move_into_project(const std::filesystem::path& temp,
                                          const std::filesystem::path& root, std::string_view rel);

/// The first half of move_into_project: the open folders above the shareable project file
/// `rel`, missing ones made, a link on the way refused. A caller that also looks at the file
/// there before moving (through the parent folder) opens the folders once.
Result<platform::ParentFolders, FileError> open_move_destination(const std::filesystem::path& root,
                                                                 std::string_view rel);

/// The second half of move_into_project: renames `temp` into the destination `at`, replacing a
/// regular file there; a link or anything else at the name is refused before anything moves.
Result<void, FileError> move_into_folders(const std::filesystem::path& temp,
                                          const platform::ParentFolders& at);

/// Deletes the shareable project file `rel`, then removes the folders this leaves empty, from
/// its parent upwards; it stops at the first folder that isn't empty and never removes the
/// root or anything above it. Deleting a link, a folder or a missing file is an error and
/// removes nothing.
Result<void, FileError> delete_and_prune(const std::filesystem::path& root, std::string_view rel);

}  // namespace velmora
