#pragma once
// The LAN beacon: one UDP datagram announcing a session on the local network.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "proto/decode_error.hpp"
#include "proto/hello.hpp"
#include "proto/records.hpp"
#include "proto/wire.hpp"

namespace velmora {

/// The four ASCII bytes "VLMR" that open every beacon.
inline constexpr std::array<std::uint8_t, 4> BEACON_MAGIC = {'V', 'L', 'M', 'R'};

/// UDP port to which beacons are broadcast.
inline constexpr std::uint16_t beacon_port = 47770;

/// One session announcement; the layout after `version` is that of protocol version 9.
struct LanBeacon {
  std::array<std::uint8_t, 4> magic = BEACON_MAGIC;
  std::uint16_t version = PROTOCOL_VERSION;
  std::string name;
  std::uint16_t port = 0;
  Key32 key{};
  std::uint16_t people = 0;
  bool asks = false;
  bool operator==(const LanBeacon&) const = default;
};

/// Encodes a beacon datagram; cannot fail.
Bytes encode_lan_beacon(const LanBeacon& beacon);

/// Decodes a beacon datagram field by field (the magic is read, not checked: see
/// `peek_beacon_version`); trailing bytes ignored, malformed input gives a `DecodeError`.
Result<LanBeacon, DecodeError> decode_lan_beacon(ByteSpan bytes);

/// The protocol version of a datagram that starts with the magic and a complete u16 varint;
/// none for anything else, which isn't a beacon. The rest isn't looked at.
std::optional<std::uint16_t> peek_beacon_version(ByteSpan datagram);

}  // namespace velmora
