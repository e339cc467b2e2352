#pragma once
// The check every decoder target makes: a decoded value re-encodes to at most as many bytes as it
// was read from (the encoder writes the shortest form), and those bytes decode to the same value.

#include <cstddef>
#include <cstdint>

#include "base/fatal.hpp"
#include "proto/wire.hpp"

namespace velmora {

template <class Decode, class Encode>
void check_round_trip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
  auto decoded = decode(ByteSpan(data, size));
  if (!decoded) {
    if (describe(decoded.error()).empty()) fatal("decode error without text");
    return;
  }
  Bytes encoded = encode(*decoded);
  if (encoded.size() > size) fatal("re-encoding is longer than the input");
  auto again = decode(ByteSpan(encoded));
  if (!again || !(*again == *decoded)) fatal("re-encoded value decodes differently");
}

}  // namespace velmora
