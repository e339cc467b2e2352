/*
 * Turns link values into percent-escaped text and back. The encoder keeps a small unreserved set
 * of bytes and escapes every other byte as '%' plus two upper-case hex digits. The decoder turns
 * each escape back into one byte, then returns the result only if the whole of it is valid UTF-8.
 */
#include "links/percent.hpp"

#include "base/utf8.hpp"

namespace velmora {
namespace {

// The unreserved set includes ':', so an "IPv4:port" LAN address passes through unchanged; every
// byte of 0x80 and above fails all the tests and is escaped.
bool is_unreserved(unsigned char c) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  bool digit = c >= '0' && c <= '9';
  return letter || digit || c == '-' || c == '.' || c == ':' || c == '_' || c == '~';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte that the two characters after a '%' stand for, or -1.
int escaped_byte(char first, char second) {
  int low = hex_digit(second);
  if (low < 0) return -1;
  // A '+' in place of the high digit yields just the low digit, so "%+7" decodes to byte 7, the
  // same as "%07".
  if (first == '+') return low;
  int high = hex_digit(first);
  return high < 0 ? -1 : high * 16 + low;
}

}  // namespace

std::string percent_encode_link_value(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // c >> 4 and c & 0x0f select the two hex digits, so byte 0xE9 becomes "%E9".
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_link_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // With fewer than three characters left the escape is cut off, as in a trailing "%4"; checking
    // this before reading text[i + 2] keeps every read in bounds.
    if (text.size() - i < 3) return std::nullopt;
    int byte = escaped_byte(text[i + 1], text[i + 2]);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    // This skips the two hex digits, and the loop's ++i then moves past the second of them.
    i += 2;
  }
  // UTF-8 is checked once over the decoded bytes, because a multi-byte character arrives as
  // several separate escapes.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace velmora
