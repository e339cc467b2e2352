#pragma once
// Running the session: role changes, removal with and without blocking, lifting blocks, and the
// blocked list admins see. The host acts with the rights of `Owner` without being a peer (an
// actor of none); an admin acts from its editor through the four admin messages.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "proto/messages.hpp"
#include "relay/relay.hpp"
#include "relay/roles.hpp"

namespace velmora {

/// The host changes a person's role; the person then gets the admin lists it is now due.
Result<void, Refusal> set_peer_role(Relay& relay, std::uint16_t target, Role role);

/// Ends a person's connection with `Denied` after what was already queued for it; its resume
/// token stops working, and with `ban` its Google account (if any) is blocked. A person whose
/// connection dropped a moment ago (in their comeback window) is acted on alike: their comeback
/// is withdrawn, so they must ask again.
Result<void, Refusal> remove_from_session(Relay& relay, std::optional<std::uint16_t> actor,
                                          std::uint16_t target, bool ban);

/// Lifts the block on an account (admins get the shorter list); false when it wasn't blocked.
bool unblock_account(Relay& relay, const std::string& email);

/// Sends every admin in the room the blocked accounts, in ascending order.
void send_blocked_list(Relay& relay);

/// Consumes `AnswerRequest`, `SetRole`, `RemovePeer` and `Unblock` from a peer (a refusal is
/// sent back as `NotAllowed`); gives any other message back unchanged.
std::optional<ClientMessage> handle_admin_message(Relay& relay, std::uint16_t peer,
                                                  ClientMessage message);

}  // namespace velmora
