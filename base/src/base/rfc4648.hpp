#pragma once
// RFC 4648 text forms of bytes: base64url without padding, base32, and lower-case hex.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// Base64url (URL-safe alphabet) without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

/// Strict base64url without padding: padding, characters outside the URL-safe alphabet, an
/// impossible length (4n+1) or non-zero leftover bits in the last character give none.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

/// Base32 with the upper-case alphabet (A-Z, 2-7) and no padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);

/// Two lower-case hexadecimal digits per byte, no separators.
std::string hex_encode(std::span<const std::uint8_t> bytes);

/// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_digit_value(char c);

/// Reads hexadecimal digits (either case) in pairs; an odd length or another character gives none.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace velmora
