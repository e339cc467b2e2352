#pragma once
// Error and warning lines in the engine's output (standard error before the engine's functions
// are loaded).

#include <source_location>
#include <string_view>

namespace gdext {

/// Prints `text` as an engine error.
void print_error(std::string_view text,
                 std::source_location where = std::source_location::current());
/// Prints `text` as an engine warning.
void print_warning(std::string_view text,
                   std::source_location where = std::source_location::current());

}  // namespace gdext
