/*
 * Turns bytes into base64url, base32 or hex text, and reads base64url and hex back. Both encoders
 * share encode_bits, which feeds bytes into a bit buffer and emits one alphabet character per full
 * group. The base64url decoder runs the reverse, using a 256-entry lookup table built at compile
 * time. The decoders refuse anything that is not in canonical form.
 */
#include "base/rfc4648.hpp"

#include <array>

namespace velmora {
namespace {

constexpr char base64url_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char hex_digits[] = "0123456789abcdef";

// Maps each byte value to its 6-bit digit, with -1 for every character outside the alphabet; the
// decoder looks up each character in one step.
constexpr std::array<std::int8_t, 256> base64url_values() {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(base64url_alphabet[i])] = i;
  return values;
}

// Writes the bytes as characters of `bits_per_char` bits each, most significant bits first; the
// last character is filled up with zero bits, and no padding characters follow.
std::string encode_bits(std::span<const std::uint8_t> bytes, const char* alphabet,
                        int bits_per_char) {
  // For 6 bits the mask is 63, which picks one digit out of the buffer.
  const std::uint32_t mask = (1u << bits_per_char) - 1;
  std::string out;
  // The ceiling of total bits over bits per character; 2 bytes in base64url give (16+5)/6 = 3
  // characters.
  out.reserve((bytes.size() * 8 + bits_per_char - 1) / bits_per_char);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto byte : bytes) {
    // Older bits shift out at the top of the buffer, but only the low `bits` plus one group are
    // read through the mask.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= bits_per_char) {
      bits -= bits_per_char;
      out.push_back(alphabet[(buffer >> bits) & mask]);
    }
  }
  // For "f" (0x66) in base64url the loop emits 'Z' (25) with 2 bits left, and here (0x66 << 4) &
  // 63 = 32 gives 'g'.
  if (bits > 0) out.push_back(alphabet[(buffer << (bits_per_char - bits)) & mask]);
  return out;
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode_bits(bytes, base64url_alphabet, 6);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  static constexpr auto values = base64url_values();
  // One character carries 6 bits, which cannot complete a byte, so lengths of 4n+1 have no
  // decoding.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  // Tracing "Zh": buffer = 25<<6 | 33 = 1633, emitting 1633>>4 = 0x66 with 4 bits left over equal
  // to 1, so the text is refused. "Zg" leaves 0 there and is accepted.
  for (char c : text) {
    int value = values[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // The bits left over in the last character must be zero, so that each text has one decoding.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  return encode_bits(bytes, base32_alphabet, 5);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    // The high nibble comes first, so 0x0f becomes "0f".
    out.push_back(hex_digits[byte >> 4]);
    out.push_back(hex_digits[byte & 0x0f]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // Every byte needs two digits, so an odd length is refused before anything is read.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hex_digit_value(text[i]);
    int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace velmora
