/*
 * Builds the refusal messages for documents that are too large to open, updates that could grow a
 * document past the whole-state limit, and changes attempted by viewers.
 */
#include "textdoc/doc_limits.hpp"

#include <fmt/format.h>

namespace velmora {

std::string too_large_to_open_reason(const std::string& path) {
  return fmt::format("{} is too large to open (over {} bytes)", path, max_doc_state_bytes);
}

std::string too_large_update_reason(const std::string& path) {
  return fmt::format("{} wasn't changed: the document could grow past {} bytes", path,
                     max_doc_state_bytes);
}

std::string viewer_change_reason(const std::string& path) {
  return fmt::format("{} wasn't changed: viewers can't change documents", path);
}

}  // namespace velmora
