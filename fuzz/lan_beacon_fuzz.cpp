// Treats arbitrary bytes as a datagram heard on the beacon port: peek, then decode.
#include "proto/beacon.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto version = velmora::peek_beacon_version({data, size});
  velmora::check_round_trip(data, size, velmora::decode_lan_beacon, velmora::encode_lan_beacon);
  auto beacon = velmora::decode_lan_beacon({data, size});
  if (beacon && beacon->magic == velmora::BEACON_MAGIC && version != beacon->version) {
    velmora::fatal("peeked version differs from the decoded one");
  }
  return 0;
}
