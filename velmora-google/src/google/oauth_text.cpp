/*
 * Holds the text forms of OAuth requests. percent_encode feeds form_encode, which builds form
 * bodies and query strings, while oauth_query_param splits a query on '&' and runs the matching
 * value through percent_decode. scope_includes splits scope lists on single spaces.
 */
#include "google/oauth_text.hpp"

#include "base/rfc4648.hpp"
#include "base/utf8.hpp"

namespace velmora::google {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      // High nibble, then low: a space (0x20) becomes "%20" and '/' (0x2F) becomes "%2F".
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // '&' goes only between pairs, so no pairs give an empty string.
    if (!out.empty()) out += '&';
    out += percent_encode(key);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::string percent_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // As in form encoding, a literal plus must arrive as "%2B" to survive.
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c == '%' && i + 2 < value.size() && hex_digit_value(value[i + 1]) >= 0 &&
        hex_digit_value(value[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
      bytes +=
          static_cast<char>(hex_digit_value(value[i + 1]) * 16 + hex_digit_value(value[i + 2]));
      i += 2;
      continue;
    }
    bytes += c;
  }
  // Decoding can yield any byte, so the result is made valid UTF-8 before it is returned.
  return repair_utf8(bytes);
}

std::optional<std::string> oauth_query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = query.find('&', start);
    // Without a further '&', the piece runs to the end of the query.
    std::string_view piece = query.substr(start, end == std::string_view::npos ? end : end - start);
    // The '=' must follow the name directly: "statex=1" doesn't match "state", nor does a bare
    // "state". The size test keeps the index in range, and "state=" matches with an empty value.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return percent_decode(piece.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

bool scope_includes(std::string_view list, std::string_view scope) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(' ', start);
    // Two spaces in a row yield an empty piece, which matches only an empty scope.
    if (list.substr(start, end == std::string_view::npos ? end : end - start) == scope) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace velmora::google
