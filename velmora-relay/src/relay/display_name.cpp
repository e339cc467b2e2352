#include "relay/display_name.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace velmora {
namespace {

/// Longest display name, in characters, before any de-duplication suffix.
constexpr std::size_t max_name_chars = 64;

struct Char {
  char32_t code;
  std::string_view bytes;
};

// The decoder checked every String, so the text is well-formed; a stray byte would be kept as a
// character of its own rather than lost.
std::vector<Char> split_chars(std::string_view text) {
  std::vector<Char> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto code = next_code_point(text, pos);
    if (!code) pos = start + 1;
    out.push_back({code.value_or(0xFFFD), text.substr(start, pos - start)});
  }
  return out;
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
  while (first < last && is_unicode_space(kept[first].code)) ++first;
  while (last > first && is_unicode_space(kept[last - 1].code)) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out.append(kept[i].bytes);
  return out;
}

}  // namespace velmora
