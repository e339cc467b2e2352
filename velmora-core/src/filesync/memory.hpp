#pragma once
// The memory a FileSync leaves to the next connection to the same host and folder, as the bytes
// kept on disk between editor sessions: what both sides agreed on, the local copies held back
// and the sends not seen to land. The hash cache is not kept: the first scan after a restart
// hashes every file again.
//
// Layout: the 8 bytes "VMFSMEM4", the host's key (32 bytes), the project folder's path (a byte
// string), then four lists, each a count and its entries in path order: agreed paths (path,
// SHA-256), held paths (path, SHA-256), unsettled paths (path, a count of 1 to
// max_memory_unsettled_contents, each an option tag and a SHA-256), timed sends (path, the
// milliseconds since 1970 when the change went, an option tag and the SHA-256 of the content
// sent: none for a deletion); then what was heard of the host's changes (an option tag, then the
// sharing's 16-byte tag and the relay's count of landed changes, at most order_count_mask); the
// paths heard after that count (a count, then each path, in path order); last the SHA-256 of
// everything before it. "VMFSMEM3" ends before the paths heard after the count.
// Counts, lengths and times are the wire encoding's varints (proto/wire.hpp). The list of timed
// sends is written empty: a build that wrote "VMFSMEM2" (which ends with that list) kept the
// sends of its last minute there; they are read, checked and dropped (whether a send landed is
// told by order now, and a send whose outcome never came is unsettled). A memory written as
// "VMFSMEM1" has no fourth list either.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "filesync/file_sync.hpp"
#include "proto/wire.hpp"

namespace velmora {

/// Most contents of one unsettled path that a memory may hold (what FileSync keeps).
inline constexpr std::size_t max_memory_unsettled_contents = 8;
/// Latest send time a memory may hold: the start of the year 2200, in milliseconds since 1970
/// (well inside what the system clock's nanoseconds can hold).
inline constexpr std::uint64_t max_memory_send_millis = 7258118400000;

/// The bytes of `memory` for the host `host_key` and the project folder `root`.
Bytes encode_file_memory(const Key32& host_key, const std::filesystem::path& root,
                         const FileSyncMemory& memory);

/// The memory in `bytes` when they are one whole, intact memory written for `host_key` and
/// `root`; none for anything else (cut short, damaged, another format, host or folder, a path
/// the project doesn't share, paths out of order), which is then no memory at all.
std::optional<FileSyncMemory> decode_file_memory(ByteSpan bytes, const Key32& host_key,
                                                 const std::filesystem::path& root);

}  // namespace velmora
