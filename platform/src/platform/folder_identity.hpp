#pragma once
// What tells one folder of this computer apart while the computer runs: the folder's place on
// its file system, and the id of the system's current run. A copy of a folder, on this computer
// or another, never has both.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/file_error.hpp"

namespace velmora::platform {

/// A folder's place on its file system: the device and the index node.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

/// The place of `folder` (a link there is followed, as for a project root); the system's error
/// when it can't be looked at or isn't a folder.
Result<FolderIdentity, FileError> folder_identity(const std::filesystem::path& folder);

/// The id of the system's current run, new at each start of the computer and the same for every
/// process until it stops (Linux: the kernel's boot id); none when the system doesn't give one.
std::optional<std::string> boot_id();

}  // namespace velmora::platform
