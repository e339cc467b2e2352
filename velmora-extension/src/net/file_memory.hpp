#pragma once
// The file-sync memory kept on disk, one file per host key and project folder in the per-user
// folder, so that an editor opened again goes on from what it last agreed with the host, as a
// reconnection does.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "filesync/file_sync.hpp"

namespace velmora {

/// A memory file larger than this is not read (a million paths fit well within it).
inline constexpr std::uintmax_t max_file_memory_bytes = std::uintmax_t{256} << 20;

/// The file below `folder` that keeps the memory of `host_key` and `root`.
std::filesystem::path file_memory_path(const std::filesystem::path& folder, const Key32& host_key,
                                       const std::filesystem::path& root);

/// The memory kept for `host_key` and `root`; none when there is no such file or it can't be
/// read, is too large, damaged, or written for another host or folder.
std::optional<FileSyncMemory> load_file_memory(const std::filesystem::path& folder,
                                               const Key32& host_key,
                                               const std::filesystem::path& root);

/// Replaces the kept memory of `host_key` and `root` with `memory`: the project's volume is synced
/// first, so that the files the memory counts as agreed last as long as it does; then it is written
/// beside the old file, renamed over it and its folder synced, so that a power loss brings back
/// neither an older memory nor a memory newer than the files. When that fails the old file is
/// removed: a memory older than the last agreement would take files the host deleted since for
/// files made here.
void save_file_memory(const std::filesystem::path& folder, const Key32& host_key,
                      const std::filesystem::path& root, const FileSyncMemory& memory);

}  // namespace velmora
