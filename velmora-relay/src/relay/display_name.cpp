#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/signin.hpp"

namespace velmora {
namespace {

/// Longest display name, in characters, before any de-duplication suffix.
constexpr std::size_t max_name_chars = 64;

struct Char {
  char32_t code;
  std::string_view bytes;
};

// The input is valid UTF-8 (the decoder checks every String), so lead bytes give the length.
std::vector<Char> split_chars(std::string_view text) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    char32_t code = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      code = (code << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    }
    out.push_back({code, text.substr(i, len)});
    i += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string clean_display_name(std::string_view text) {
  std::vector<Char> kept;
  for (const Char& c : split_chars(text)) {
    if (is_control(c.code)) continue;
    kept.push_back(c);
    if (kept.size() == max_name_chars) break;
  }
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && is_white_space(kept[first].code)) ++first;
  while (last > first && is_white_space(kept[last - 1].code)) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out.append(kept[i].bytes);
  return out;
}

}  // namespace velmora
