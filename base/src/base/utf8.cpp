#include "base/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace velmora {
namespace {

// Length of the sequence led by `lead`, or 0 when it can't lead one (continuation bytes, the
// overlong leads C0 and C1, and F5 to FF).
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte, which rules out overlong forms, surrogates and values
// past U+10FFFF.
bool second_byte_fits(std::uint8_t lead, std::uint8_t second) {
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  return second >= low && second <= high;
}

// The Unicode White_Space property, all 25 characters.
constexpr std::array<char32_t, 25> white_space = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  const std::size_t length = sequence_length(lead);
  if (length == 0 || text.size() - pos < length) return std::nullopt;
  if (length == 1) {
    ++pos;
    return lead;
  }
  if (!second_byte_fits(lead, static_cast<std::uint8_t>(text[pos + 1]))) return std::nullopt;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<std::uint8_t>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  pos += length;
  return value;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, eight bytes at a time: most protocol texts are plain names and paths.
    while (text.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos == text.size()) break;
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (next_code_point(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      out.append("\xEF\xBF\xBD");
      pos = start + 1;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  for (char32_t space : white_space) {
    if (c == space) return true;
  }
  return false;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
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
