/*
 * Decodes UTF-8 one code point at a time and builds validation, repair and white-space trimming on
 * that decoder. next_code_point advances the position only on success, so each caller steps past a
 * bad byte itself.
 */
#include "files/utf8.hpp"

namespace velmora {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, minimum = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, minimum = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused, with pos left on its lead byte.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  // Overlong forms, values past U+10FFFF and surrogates are refused. For example, C3 A9 gives 3 <<
  // 6 | 0x29 = 0xE9, which is at least 0x80, so pos moves by 2; C0 80 gives 0, below 0x80, and is
  // refused.
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    return std::nullopt;
  }
  pos += length;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    if (next_code_point(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      // Each refused byte becomes one U+FFFD and the walk resumes at the next byte, so the cut-off
      // pair E2 82 becomes two replacement characters.
      out.append("\xEF\xBF\xBD");
      pos = start + 1;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0d) return true;
  if (c >= 0x2000 && c <= 0x200a) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  // begin starts at the size to mean no non-space has been seen yet. For " a\n", begin ends at 1
  // and end at 2, giving "a"; empty or all-space text gives an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = next_code_point(text, pos);
    if (!c) pos = start + 1;  // an ill-formed byte counts as text, not as space
    if (c && is_unicode_space(*c)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

}  // namespace velmora
