#pragma once
// Strict UTF-8 reading for texts that arrive from peers, links, files and file names: the one
// decoder every part of Velmora uses, and the Unicode White_Space property.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// Decodes the code point that starts at `pos` and moves `pos` past it; none (with `pos`
/// unchanged) for an overlong form, a surrogate, a value above U+10FFFF, a byte that can't lead a
/// sequence or a cut-off sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

/// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// The text with each ill-formed byte replaced by U+FFFD; well-formed text is returned as is.
std::string repair_utf8(std::string_view text);

/// True for a character with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

/// The text without white space (Unicode White_Space) at either end; ill-formed bytes count as
/// text, not as space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmora
