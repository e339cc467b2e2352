#pragma once
// Unicode helpers for what tokens say about people: lower-casing e-mail addresses and spotting
// control characters before a text reaches logs, settings or the window.

#include <string>
#include <string_view>

namespace velmora::google {

/// Appends the UTF-8 form of the code point `c`.
void append_utf8(std::string& out, char32_t c);

/// The full Unicode lower-case form of well-formed UTF-8 text, including the one mapping to two
/// characters (U+0130) and the final form of capital sigma at the end of a word. Bytes that
/// aren't UTF-8 are kept as they are.
std::string unicode_lowercase(std::string_view text);

/// True when the text holds a C0 control character, DEL or a C1 control character
/// (U+0000-U+001F, U+007F-U+009F).
bool has_control_characters(std::string_view text);

/// The text without those control characters.
std::string without_control_characters(std::string_view text);

}  // namespace velmora::google
