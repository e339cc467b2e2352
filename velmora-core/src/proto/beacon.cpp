/*
 * Encodes and decodes LAN beacon datagrams through the shared record layouts, and recognises a
 * beacon by its magic before any full decode is tried.
 */
#include "proto/beacon.hpp"

#include <algorithm>

#include "proto/layouts.hpp"

namespace velmora {

Bytes encode_lan_beacon(const LanBeacon& beacon) {
  return encode_value(beacon);
}

Result<LanBeacon, DecodeError> decode_lan_beacon(ByteSpan bytes) {
  return decode_value<LanBeacon>(bytes);
}

std::optional<std::uint16_t> peek_beacon_version(ByteSpan datagram) {
  // The datagram needs the magic plus at least one byte, the smallest a u16 varint can take; a
  // longer varint that is cut short fails in read_u16.
  if (datagram.size() < BEACON_MAGIC.size() + 1) return std::nullopt;
  if (!std::equal(BEACON_MAGIC.begin(), BEACON_MAGIC.end(), datagram.begin())) return std::nullopt;
  WireReader reader(datagram.subspan(BEACON_MAGIC.size()));
  std::uint16_t version = reader.read_u16();
  if (!reader.ok()) return std::nullopt;
  return version;
}

}  // namespace velmora
