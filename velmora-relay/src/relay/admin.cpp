/*
 * Carries out the admin actions of the session: letting joiners in, changing roles, removing or
 * blocking people and lifting blocks, with any refusal sent back to the asking peer as a single
 * `NotAllowed`. Role changes, removals and unblocks go through `relay.apply_policy_change`, whose
 * lambda must return the envelopes to route, so each result is written into a local captured by
 * reference and read only after the call returns. `handle_admin_message` picks the handler by the
 * message's variant alternative and returns nullopt once a message is consumed.
 */
#include "relay/admin.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "relay/join_requests.hpp"
#include "relay/policy.hpp"

namespace velmora {

namespace {

// Whether the peer is in the room with an admin's role.
bool is_admin_peer(Relay& relay, std::uint16_t peer) {
  // `contains` is tested first, so `peer_role` is only asked about a peer that is in the room; a
  // peer that has left counts as not an admin.
  return relay.read([&](const Room& room) {
    return room.peers.contains(peer) && is_admin_role(peer_role(room, peer));
  });
}

Envelopes refusal_to(std::uint16_t peer, Refusal reason) {
  Envelopes envelopes;
  envelopes.push_back(ordered(server::NotAllowed{std::move(reason)}, Route::to(peer)));
  return envelopes;
}

void refuse(Relay& relay, std::uint16_t peer, Refusal reason) {
  relay.route(refusal_to(peer, std::move(reason)));
}

// Changes a role in one room change; gives the refusal, if any.
Result<void, Refusal> change_role_in(Relay& relay, std::optional<std::uint16_t> actor,
                                     std::uint16_t target, Role role) {
  // Written inside the policy change only when `change_role` fails; otherwise it stays as
  // constructed.
  Result<void, Refusal> outcome;
  // An account's role is one of the rules: it is kept for the account's next join.
  relay.apply_policy_change([&](Room& room) {
    auto changed = change_role(room, actor, target, role);
    if (!changed) {
      outcome = unexpected(std::move(changed.error()));
      // A refused change routes no envelopes, so the room sees nothing of it.
      return Envelopes{};
    }
    return std::move(*changed);
  });
  // The target gets the admin lists it is now due (empty ones after a demotion).
  if (outcome) send_admin_lists(relay, target);
  return outcome;
}

// There is no admin check in `on_set_role` and `on_remove_peer`: they pass the actor's id on, and
// any refusal comes back from the change itself.
void on_answer_request(Relay& relay, std::uint16_t peer, const client::AnswerRequest& message) {
  if (!is_admin_peer(relay, peer)) return refuse(relay, peer, "only admins can let people in");
  // Accepting passes the role chosen in the message; declining passes nullopt.
  const std::optional<Role> answer =
      message.accept ? std::optional<Role>(message.role) : std::nullopt;
  if (!answer_join_request(relay, message.request, answer, message.always)) {
    return refuse(relay, peer, "someone already answered that request");
  }
  spdlog::info("peer {} {} join request {}", peer, message.accept ? "accepted" : "declined",
               message.request);
}

void on_set_role(Relay& relay, std::uint16_t peer, const client::SetRole& message) {
  // The asking peer is the actor, unlike `set_peer_role`, which passes none.
  auto changed = change_role_in(relay, peer, message.peer, message.role);
  if (!changed) return refuse(relay, peer, std::move(changed.error()));
  spdlog::info("peer {} made peer {} {}", peer, message.peer, role_lower_name(message.role));
}

void on_remove_peer(Relay& relay, std::uint16_t peer, const client::RemovePeer& message) {
  auto removed = remove_from_session(relay, peer, message.peer, message.ban);
  if (!removed) return refuse(relay, peer, std::move(removed.error()));
  spdlog::info("peer {} removed peer {}", peer, message.peer);
}

void on_unblock(Relay& relay, std::uint16_t peer, const client::Unblock& message) {
  if (!is_admin_peer(relay, peer)) return refuse(relay, peer, "only admins can unblock people");
  if (!unblock_account(relay, message.email)) {
    return refuse(relay, peer, "that account isn't blocked");
  }
  spdlog::info("peer {} unblocked {}", peer, message.email);
}

}  // namespace

Result<void, Refusal> set_peer_role(Relay& relay, std::uint16_t target, Role role) {
  return change_role_in(relay, std::nullopt, target, role);
}

Result<void, Refusal> remove_from_session(Relay& relay, std::optional<std::uint16_t> actor,
                                          std::uint16_t target, bool ban) {
  // Taken before the removal; it may be null, which is checked before anything is sent to it.
  std::shared_ptr<PeerOutbox> outbox = relay.outbox(target);
  // Empty until the lambda runs; it is read as set once `apply_policy_change` returns.
  std::optional<Result<PersonRemoval, Refusal>> outcome;
  relay.apply_policy_change([&](Room& room) {
    outcome = remove_person(room, actor, target, ban, SteadyClock::now());
    // `std::exchange` moves the envelopes out for routing and leaves the removal's `in_room` flag
    // in place for the code below.
    return *outcome ? std::exchange((*outcome)->envelopes, {}) : Envelopes{};
  });
  if (!*outcome) return unexpected(std::move(outcome->error()));
  // A person whose connection has ended (or whose departure is under way) has nobody to tell;
  // their comeback is withdrawn all the same.
  if (!(*outcome)->in_room || !outbox) return {};
  std::string reason =
      ban ? "you were removed from the session and blocked" : "you were removed from the session";
  // The target is told why before its outbox finishes; the wording depends on `ban`.
  outbox->finish_with(encode_shared(server::Denied{std::move(reason)}));
  return {};
}

bool unblock_account(Relay& relay, const std::string& email) {
  bool was_blocked = false;
  relay.apply_policy_change([&](Room& room) {
    // `erase` returns a count, so an email that isn't in `banned` gives false, and then no list is
    // sent.
    was_blocked = room.policy.banned.erase(email) > 0;
    return was_blocked ? blocked_list_for_admins(room) : Envelopes{};
  });
  return was_blocked;
}

void send_blocked_list(Relay& relay) {
  // Uses `apply`, not `apply_policy_change`: it only sends the current list and changes no rule.
  relay.apply([](Room& room) { return blocked_list_for_admins(room); });
}

// Takes the message by value so that any message it doesn't handle can be given back unchanged.
std::optional<ClientMessage> handle_admin_message(Relay& relay, std::uint16_t peer,
                                                  ClientMessage message) {
  if (auto* answer = std::get_if<client::AnswerRequest>(&message)) {
    on_answer_request(relay, peer, *answer);
  } else if (auto* set_role = std::get_if<client::SetRole>(&message)) {
    on_set_role(relay, peer, *set_role);
  } else if (auto* remove = std::get_if<client::RemovePeer>(&message)) {
    on_remove_peer(relay, peer, *remove);
  } else if (auto* unblock = std::get_if<client::Unblock>(&message)) {
    on_unblock(relay, peer, *unblock);
  } else {
    return message;
  }
  return std::nullopt;
}

}  // namespace velmora
