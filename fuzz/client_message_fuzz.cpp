// Decodes arbitrary bytes as an editor message, as the relay does with everything a peer sends.
#include "proto/messages.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::check_round_trip(data, size, velmora::decode_client_message,
                            velmora::encode_client_message);
  return 0;
}
