#pragma once
// The host's log records: UTC time, a five-character level and the message, INFO and above.

#include <filesystem>
#include <optional>

namespace velmora {

/// Sends records to standard output, coloured unless NO_COLOR is set to a non-empty value.
void log_to_standard_output();

/// Sends records to `file`, created new (an old one is truncated), without colour codes; with no
/// file, or one that can't be created, records are discarded.
void log_to_file(const std::optional<std::filesystem::path>& file);

}  // namespace velmora
