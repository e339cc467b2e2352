#pragma once
// Percent-encoding of invite-link values.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// Writes ASCII letters, digits and - . : _ ~ unchanged and every other byte as '%' and two
/// upper-case hexadecimal digits (a space becomes %20, never '+').
std::string percent_encode_link_value(std::string_view text);

/// Reads '%' and two hexadecimal digits (either case; a '+' sign before one digit is accepted)
/// as one byte and other characters as they are ('+' stays '+'); none for a cut-off or bad
/// escape, or when the bytes aren't valid UTF-8. Never reads past the end of the text.
std::optional<std::string> percent_decode_link_value(std::string_view text);

}  // namespace velmora
