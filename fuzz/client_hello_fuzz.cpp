// Decodes arbitrary bytes as the first handshake payload, and checks the version texts.
#include "proto/hello.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmora::check_round_trip(data, size, velmora::decode_client_hello, velmora::encode_client_hello);
  if (auto hello = velmora::decode_client_hello({data, size})) {
    auto text = velmora::version_mismatch_message(velmora::PROTOCOL_VERSION, hello->version);
    if (text.has_value() != (hello->version != velmora::PROTOCOL_VERSION)) {
      velmora::fatal("version text disagrees with the versions");
    }
  }
  return 0;
}
