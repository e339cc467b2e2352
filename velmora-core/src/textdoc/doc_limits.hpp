#pragma once
// The sizes of shared documents that the relay and the editors both keep to, and the refusals
// that name them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

/// Largest text a `DocOpen` carries and largest update a `DocUpdate` carries: the relay takes no
/// more in one message, so an editor sends a larger change as several updates, and opens a
/// document whose text is larger without it (filling an empty shared copy with updates).
inline constexpr std::size_t max_doc_bytes = 4 * 1024 * 1024;
/// Largest whole-state encoding a shared document may reach: what one `DocState` carries within
/// the secure channel's 16 MiB message, with room for the message's path (at most 512 bytes) and
/// lengths. The relay refuses an update that could take a document past it; an editor doesn't
/// send one that would.
inline constexpr std::uint64_t max_doc_state_bytes = 16 * 1024 * 1024 - 1024;

/// "{path} is too large to open (over {max_doc_state_bytes} bytes)".
std::string too_large_to_open_reason(const std::string& path);
/// "{path} wasn't changed: the document could grow past {max_doc_state_bytes} bytes".
std::string too_large_update_reason(const std::string& path);
/// "{path} wasn't changed: viewers can't change documents".
std::string viewer_change_reason(const std::string& path);

}  // namespace velmora
