#include <cstdio>

#include "base/utf8.hpp"
#include "proto/record_codec.hpp"

namespace velmora {

namespace {

// Length of the UTF-8 sequence starting at `pos`, 1 for an ill-formed byte.
std::size_t utf8_length(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  return next_code_point(text, next) ? next - pos : 1;
}

void append_escape(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out += buffer;
}

}  // namespace

// Quotes, backslashes and control characters (C0, DEL and C1) are escaped; the rest is copied.
void debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = static_cast<unsigned char>(text[pos]);
    std::size_t length = utf8_length(text, pos);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      append_escape(out, c);
    } else if (c == 0xC2 && length == 2 && static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      append_escape(out, static_cast<unsigned char>(text[pos + 1]));
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  out += '"';
}

}  // namespace velmora
