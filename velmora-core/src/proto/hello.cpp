/*
 * Wraps the two handshake hello records in the generic layout codec, and builds the joiner-facing
 * text when the protocol versions differ.
 */
#include "proto/hello.hpp"

#include <string>

#include "proto/layouts.hpp"

namespace velmora {

Bytes encode_client_hello(const ClientHello& hello) {
  return encode_value(hello);
}

Result<ClientHello, DecodeError> decode_client_hello(ByteSpan bytes) {
  return decode_value<ClientHello>(bytes);
}

Bytes encode_server_hello(const ServerHello& hello) {
  return encode_value(hello);
}

Result<ServerHello, DecodeError> decode_server_hello(ByteSpan bytes) {
  return decode_value<ServerHello>(bytes);
}

std::optional<std::string> version_mismatch_message(std::uint16_t session_version,
                                                    std::uint16_t joiner_version) {
  if (joiner_version == session_version) return std::nullopt;
  std::string session = std::to_string(session_version);
  std::string joiner = std::to_string(joiner_version);
  // A lower joiner number means the joiner is behind: session 9 with joiner 8 asks the joiner to
  // update the plugin, while joiner 10 against session 9 falls through to the host-update text.
  if (joiner_version < session_version) {
    return "This session runs a newer Velmora (protocol " + session + ") than yours (" + joiner +
           "). Update the Velmora plugin to join.";
  }
  return "This session runs an older Velmora (protocol " + session + ") than yours (" + joiner +
         "). Ask the host to update Velmora.";
}

}  // namespace velmora
