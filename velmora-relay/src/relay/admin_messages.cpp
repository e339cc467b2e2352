#include <variant>

#include "relay/peer_hooks.hpp"

namespace velmora {

std::optional<ClientMessage> handle_admin_message(Relay&, std::uint16_t, ClientMessage message) {
  // Admin actions are consumed here; their handling lives with the admin code.
  if (std::holds_alternative<client::AnswerRequest>(message) ||
      std::holds_alternative<client::SetRole>(message) ||
      std::holds_alternative<client::RemovePeer>(message) ||
      std::holds_alternative<client::Unblock>(message)) {
    return std::nullopt;
  }
  return message;
}

}  // namespace velmora
