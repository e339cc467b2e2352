#pragma once
// The display name a joiner is shown under, cleaned of what no name should hold.

#include <string>
#include <string_view>

namespace velmora {

/// Drops control characters (below U+0020, U+007F to U+009F), keeps the first 64 characters
/// and trims Unicode white space from both ends; may give an empty text.
std::string clean_display_name(std::string_view text);

}  // namespace velmora
