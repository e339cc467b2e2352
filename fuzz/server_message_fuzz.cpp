// Decodes arbitrary bytes as a relay message; checks the round trip and the debug text.
#include "proto/messages.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::check_round_trip(data, size, velmora::decode_server_message,
                            velmora::encode_server_message);
  if (auto message = velmora::decode_server_message({data, size})) {
    if (velmora::debug_server_message(*message).empty()) velmora::fatal("empty debug text");
  }
  return 0;
}
