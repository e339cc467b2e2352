#pragma once
// Small files that only the current user may read: keys, secrets, settings.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::platform {

/// Replaces `path` with a file holding `bytes`, readable and writable by its owner only (also
/// when the old one had wider rights): written beside it, synced, renamed into place and its
/// folder synced, so readers and a crash see the old contents or the new, never part, and once it
/// returns a power loss doesn't bring back the old; the error of the first failing step.
std::error_code write_owner_only_file(const std::filesystem::path& path,
                                      std::span<const std::uint8_t> bytes);

/// Same as above for text.
std::error_code write_owner_only_file(const std::filesystem::path& path, std::string_view text);

/// Same as above through the temporary file `temp` (in the same folder), for files whose
/// temporary name is fixed.
std::error_code write_owner_only_file(const std::filesystem::path& path, std::string_view text,
                                      const std::filesystem::path& temp);

/// Writes `text` in place, creating a missing file readable by its owner only; an existing file
/// keeps its rights. The error of the first failing step.
std::error_code write_private_new_file(const std::filesystem::path& path, std::string_view text);

/// Creates `dir` and its missing ancestors; folders it creates are open to their owner only.
std::error_code create_owner_only_dirs(const std::filesystem::path& dir);

}  // namespace velmora::platform
