#pragma once
// Walking a project folder into its shareable files, reusing the hashes of files that weren't
// written, replaced or touched since the last walk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "files/file_hash.hpp"
#include "files/path_rules.hpp"
#include "platform/file_error.hpp"
#include "platform/no_follow.hpp"
#include "proto/records.hpp"

namespace velmora {

/// Largest file that is shared (512 MiB); larger files are left out of every scan.
inline constexpr std::uint64_t max_shared_file_bytes = 536870912;

/// One regular file as a scan saw it. A cached hash is reused only while size, both times and
/// the file's number stay the same: a rewrite that keeps the size and puts the modification time
/// back still moves the change time on, and a copy moved into place is another file.
struct ScanCacheEntry {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // 100-ns intervals since 1601-01-01 UTC; compared for equality
  FileHash hash{};
  std::uint64_t file_id = 0;  // the file's number on its volume
  std::uint64_t changed = 0;  // the change time, in the units of `modified`
  friend bool operator==(const ScanCacheEntry&, const ScanCacheEntry&) = default;
};

/// The cache entry of a file with these facts and this content.
ScanCacheEntry cache_entry_of(const platform::EntryStatus& status, const FileHash& hash);

/// Whether a cached hash still holds for a file with these facts.
bool still_holds(const ScanCacheEntry& cached, const platform::EntryStatus& status);

/// Hashes kept between scans, by project-relative path, ordered like a ScanResult: a scan walks
/// the folder in that order and meets each cached file in turn instead of looking it up.
using ScanCache = std::map<std::string, ScanCacheEntry, std::less<>>;

/// The shareable files of a folder, ordered by the bytes of their relative paths.
using ScanResult = std::map<std::string, ScanCacheEntry>;

/// A regular file that a scan left out although a person would expect it shared: its name
/// breaks the path rules (`fault`), or it is larger than max_shared_file_bytes (no fault). A
/// folder not walked because its name breaks the rules (or its files' paths would be longer than
/// max_rel_path_bytes, told as `bad_length`) is listed once in place of the files in it.
/// Hidden names, ".tmp" files and the plugin's own folder are left out on purpose and never
/// listed.
struct LeftOutFile {
  std::string path;  ///< its relative path as the bytes of its names, which may not be UTF-8
  std::optional<PathFault> fault;
  friend bool operator==(const LeftOutFile&, const LeftOutFile&) = default;
};

/// The manifest: each shareable file's entry, ordered by path.
using Manifest = std::map<std::string, FileEntry>;

/// The manifest of a scan: its entries without their modification times.
Manifest manifest_of(const ScanResult& scan);

/// Walks `root` into its shareable regular files, hashing only those whose cached hash doesn't
/// still hold, and leaves in the cache exactly the files found. Never fails: links,
/// hidden names, FIFOs, sockets, devices, files over 512 MiB and whatever can't be read are left
/// out. When `left_out` is given, the files left out that a person would expect shared are added
/// to it (in no particular order).
ScanResult scan_project(ScanCache& cache, const std::filesystem::path& root,
                        std::vector<LeftOutFile>* left_out = nullptr);

/// Stores the facts of the project file `rel` with `hash` (the content just written) in
/// the cache; an error (no such regular file, a link on the path) leaves the cache unchanged.
Result<void, FileError> record_file(ScanCache& cache, const std::filesystem::path& root,
                                    std::string_view rel, const FileHash& hash);

/// One shareable project file's size, time and hash through the cache (no size limit); none
/// when the path isn't shareable, goes through a link, or isn't a readable regular file.
std::optional<ScanCacheEntry> project_file_state(ScanCache& cache,
                                                 const std::filesystem::path& root,
                                                 std::string_view rel);

/// As project_file_state for the entry `name` of the open folder `folder`, the parent folder of
/// the project file `rel` (the caller has checked `rel` and opened its folders).
std::optional<ScanCacheEntry> project_file_state_at(ScanCache& cache, int folder,
                                                    const std::string& name, std::string_view rel);

/// The current time as 100-ns intervals since 1601-01-01 UTC, comparable with `modified`.
std::uint64_t current_file_time();

}  // namespace velmora
