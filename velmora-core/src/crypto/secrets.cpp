/*
 * Fixed-size random arrays filled through fill_random, where a generator failure is fatal, and hex
 * text through hex_encode.
 */
#include "crypto/secrets.hpp"

#include "base/rfc4648.hpp"

namespace velmora {

std::array<std::uint8_t, 16> random_bytes_16() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  return bytes;
}

Bytes32 random_bytes_32() {
  Bytes32 bytes{};
  fill_random(bytes);
  return bytes;
}

std::string to_hex(ByteSpan bytes) {
  return hex_encode(bytes);
}

}  // namespace velmora
