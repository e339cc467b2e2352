#pragma once
// The host's files in the per-user folder: the host key pair and each project's session secret.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host/core_api.hpp"
#include "host/host_error.hpp"

namespace velmora {

/// The per-user folder, created when missing; "no config folder" when there is none, and
/// "creating {folder}" with the system's error as cause when it can't be made.
Result<std::filesystem::path, HostError> host_config_dir();

/// The first 8 bytes of the SHA-256 of the project text, as 16 lower-case hex digits.
std::string project_key(std::string_view project);

/// "sessions/{key}.{extension}" in the per-user folder; creates "sessions" when missing.
Result<std::filesystem::path, HostError> session_file_path(std::string_view project,
                                                           std::string_view extension);

/// Reads "host_key.bin" in `dir` (private then public half); anything but exactly 64 bytes is
/// replaced by a new pair, and a failed write is the error "saving {path}".
Result<HostKeypair, HostError> load_or_create_host_key(const std::filesystem::path& dir);

/// The project's 32-byte session secret; a missing or damaged file, or `fresh`, makes and
/// writes a new one. A failed write is the error "saving {path}".
Result<Key32, HostError> load_or_create_session_secret(std::string_view project, bool fresh);

/// The file's bytes when it can be read and holds at most `limit` bytes; none otherwise.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace velmora
