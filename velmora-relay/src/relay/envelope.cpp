/*
 * Encodes a server message once, into read-only bytes that every receiving outbox shares.
 */
#include "relay/envelope.hpp"

namespace velmora {

EncodedMessage encode_shared(const ServerMessage& message) {
  return std::make_shared<const std::vector<std::uint8_t>>(encode_server_message(message));
}

}  // namespace velmora
