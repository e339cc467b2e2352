#include "relay/admin.hpp"

#include <spdlog/spdlog.h>

#include "relay/departure.hpp"
#include "relay/join_requests.hpp"
#include "relay/routing.hpp"

namespace velmora {

namespace {

// Whether the peer is in the room with an admin's role (takes the room lock).
bool is_admin_peer(Relay& relay, std::uint16_t peer) {
  std::lock_guard lock(relay.room_mutex);
  auto found = relay.room.peers.find(peer);
  return found != relay.room.peers.end() && is_admin_role(found->second.role);
}

void refuse(Relay& relay, std::uint16_t peer, Refusal reason) {
  Envelopes envelopes;
  envelopes.push_back(ordered(server::NotAllowed{std::move(reason)}, Route::to(peer)));
  route_messages(relay, std::move(envelopes));
}

// Routes a role change's envelopes and gives the target the admin lists it is now due.
void finish_role_change(Relay& relay, std::uint16_t target, Envelopes envelopes) {
  route_messages(relay, std::move(envelopes));
  send_admin_lists(relay, target);
}

// Blocks the account under the room lock; gives whether `banned` changed.
bool block_account(Relay& relay, const std::string& email) {
  std::lock_guard lock(relay.room_mutex);
  Room& room = relay.room;
  room.allow.erase(email);
  room.roles.erase(email);
  if (!room.banned.insert(email).second) return false;
  forget_resume_entries(room, email);
  return true;
}

void on_answer_request(Relay& relay, std::uint16_t peer, const client::AnswerRequest& message) {
  if (!is_admin_peer(relay, peer)) return refuse(relay, peer, "only admins can let people in");
  const std::optional<Role> answer =
      message.accept ? std::optional<Role>(message.role) : std::nullopt;
  if (!answer_join_request(relay, message.request, answer, message.always)) {
    return refuse(relay, peer, "someone already answered that request");
  }
  spdlog::info("peer {} {} join request {}", peer, message.accept ? "accepted" : "declined",
               message.request);
}

void on_set_role(Relay& relay, std::uint16_t peer, const client::SetRole& message) {
  Result<Envelopes, Refusal> changed = unexpected(Refusal());
  {
    std::lock_guard lock(relay.room_mutex);
    changed = change_role(relay.room, peer, message.peer, message.role);
  }
  if (!changed) return refuse(relay, peer, std::move(changed.error()));
  spdlog::info("peer {} made peer {} {}", peer, message.peer, role_lower_name(message.role));
  finish_role_change(relay, message.peer, std::move(*changed));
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

Result<void, Refusal> check_role_change(const Room& room, std::optional<std::uint16_t> actor,
                                        std::uint16_t target, std::optional<Role> role) {
  Role actor_role = Role::Owner;
  if (actor) {
    auto found = room.peers.find(*actor);
    if (found == room.peers.end()) return unexpected(Refusal("you're not in the session"));
    actor_role = found->second.role;
    if (!is_admin_role(actor_role)) return unexpected(Refusal("only admins can do that"));
  }
  auto found = room.peers.find(target);
  if (found == room.peers.end()) return unexpected(Refusal("they already left"));
  if (actor && *actor == target) return unexpected(Refusal("you can't change your own role"));
  const Role target_role = found->second.role;
  if (target_role == Role::Owner) return unexpected(Refusal("the host can't be changed"));
  if (actor_role != Role::Owner && actor_role <= target_role) {
    return unexpected(Refusal("only the host can change other admins"));
  }
  if (role && *role == Role::Owner) return unexpected(Refusal("there's only one owner: the host"));
  return {};
}

Result<Envelopes, Refusal> change_role(Room& room, std::optional<std::uint16_t> actor,
                                       std::uint16_t target, Role role) {
  auto allowed = check_role_change(room, actor, target, role);
  if (!allowed) return unexpected(std::move(allowed.error()));
  PeerInfo& info = room.peers.at(target);
  if (info.role == role) return Envelopes{};
  info.role = role;
  for (auto& [token, entry] : room.resume) {
    if (entry.live && entry.peer == target) entry.role = role;
  }
  if (info.email) room.roles[*info.email] = role;
  Envelopes envelopes;
  envelopes.push_back(ordered(server::PeerUpdated{info}, Route::everyone()));
  return envelopes;
}

Result<void, Refusal> set_peer_role(Relay& relay, std::uint16_t target, Role role) {
  Result<Envelopes, Refusal> changed = unexpected(Refusal());
  {
    std::lock_guard lock(relay.room_mutex);
    changed = change_role(relay.room, std::nullopt, target, role);
  }
  if (!changed) return unexpected(std::move(changed.error()));
  finish_role_change(relay, target, std::move(*changed));
  return {};
}

Result<void, Refusal> remove_from_session(Relay& relay, std::optional<std::uint16_t> actor,
                                          std::uint16_t target, bool ban) {
  std::optional<std::string> email;
  {
    std::lock_guard lock(relay.room_mutex);
    auto allowed = check_role_change(relay.room, actor, target, std::nullopt);
    if (!allowed) return unexpected(std::move(allowed.error()));
    email = relay.room.peers.at(target).email;
  }
  std::shared_ptr<PeerOutbox> outbox;
  {
    std::lock_guard lock(relay.outboxes_mutex);
    auto found = relay.outboxes.find(target);
    if (found == relay.outboxes.end()) return unexpected(Refusal("they already left"));
    outbox = found->second;
  }
  {
    std::lock_guard lock(relay.room_mutex);
    std::erase_if(relay.room.resume,
                  [&](const auto& item) { return item.second.live && item.second.peer == target; });
  }
  std::string reason = "you were removed from the session";
  if (ban) {
    reason = "you were removed from the session and blocked";
    if (email && block_account(relay, *email)) send_blocked_list(relay);
  }
  outbox->finish_with(encode_shared(server::Denied{std::move(reason)}));
  return {};
}

bool unblock_account(Relay& relay, const std::string& email) {
  bool was_blocked = false;
  {
    std::lock_guard lock(relay.room_mutex);
    was_blocked = relay.room.banned.erase(email) > 0;
  }
  if (was_blocked) send_blocked_list(relay);
  return was_blocked;
}

void send_blocked_list(Relay& relay) {
  Envelopes envelopes;
  {
    std::lock_guard lock(relay.room_mutex);
    const std::vector<std::string> blocked(relay.room.banned.begin(), relay.room.banned.end());
    for (std::uint16_t admin : admin_ids(relay.room)) {
      envelopes.push_back(ordered(server::Blocked{blocked}, Route::to(admin)));
    }
  }
  route_messages(relay, std::move(envelopes));
}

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
