// Decodes arbitrary bytes as the relay's handshake payload.
#include "proto/hello.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::check_round_trip(data, size, velmora::decode_server_hello, velmora::encode_server_hello);
  return 0;
}
