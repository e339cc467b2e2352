/*
 * Decides what happens to a joiner (admit, ask the host or refuse), chooses its entry role, puts
 * it into the room, and takes a peer out again. Resume entries keyed by `Token16` tie these steps
 * together. `valid_entry` accepts an entry only while it is unexpired. `admit_peer` consumes a
 * valid entry and adds a fresh live one for the new place. `leave_room` turns a place's live entry
 * into one that expires after the resume window and keeps how the room showed that person. Removed
 * peers' ids are never reused by name: each place gets a new id and token.
 */
#include "relay/admission.hpp"

#include <fmt/format.h>
#include <array>

#include "crypto/secrets.hpp"
#include "relay/display_name.hpp"
#include "relay/room_messages.hpp"

namespace velmora {
namespace {

// A missing token or unknown token gives nullptr. An entry with no expiry never times out here;
// one whose expiry equals `now` is already invalid.
const ResumeEntry* valid_entry(const Room& room, const std::optional<Token16>& token,
                               SteadyClock::time_point now) {
  if (!token) return nullptr;
  auto found = room.resume.find(*token);
  if (found == room.resume.end()) return nullptr;
  const ResumeEntry& entry = found->second;
  if (entry.expires && *entry.expires <= now) return nullptr;
  return &entry;
}

const std::string* google_email(const JoinIdentity& joiner) {
  return joiner.identity ? &joiner.identity->email : nullptr;
}

// Caps roles taken from stored rules, so only a resume entry or a local owner with a link can
// yield `Owner`.
Role below_owner(Role role) {
  return role == Role::Owner ? Role::Admin : role;
}

bool name_taken(const Room& room, const std::string& name) {
  for (const auto& [id, info] : room.peers) {
    if (info.name == name) return true;
  }
  return false;
}

// For example, with "Ana" and "Ana (2)" both in the room, a new "Ana" becomes "Ana (3)".
std::string unique_name(const Room& room, std::string name) {
  if (!name_taken(room, name)) return name;
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", name, n);
    if (!name_taken(room, candidate)) return candidate;
  }
}

std::string display_name(const Room& room, const JoinIdentity& joiner,
                         const std::optional<GoogleIdentity>& identity, std::uint16_t peer) {
  // A Google name, once cleaned, takes precedence over the typed name; if cleaning leaves it
  // empty, it falls back to "Guest <id>".
  std::string name = identity && identity->name ? clean_display_name(*identity->name) : joiner.name;
  if (name.empty()) name = fmt::format("Guest {}", peer);
  return unique_name(room, std::move(name));
}

}  // namespace

std::uint32_t peer_color(std::uint16_t peer) {
  static constexpr std::array<std::uint32_t, 12> palette = {0xe8590c, 0x1c7ed6, 0x2f9e44, 0xc2255c,
                                                            0x7048e8, 0x0c8599, 0xf08c00, 0x5c940d,
                                                            0xd6336c, 0x4263eb, 0x099268, 0xae3ec9};
  // Ids wrap around the palette: peer 13 gets index 1, the same colour as peer 1.
  return palette[peer % palette.size()];
}

AdmissionDecision check_admission(const Room& room, const JoinIdentity& joiner,
                                  SteadyClock::time_point now) {
  const ResumeEntry* entry = valid_entry(room, joiner.resume, now);
  const std::string* email = google_email(joiner);
  const auto refuse = [](std::string text) {
    return AdmissionDecision{AdmissionDecision::Refuse, std::move(text)};
  };
  if (email && room.policy.banned.contains(*email))
    return refuse("the host has blocked this account");
  // The account stored in the resume entry is checked too, so resuming the place of a blocked
  // account is refused even when the joiner sends no identity.
  if (entry && entry->identity && room.policy.banned.contains(entry->identity->email)) {
    return refuse("the host has blocked this account");
  }
  // A live entry's old place is given up in `admit_peer`, so it may come back into a full room
  // without raising the count.
  if (room.peers.size() >= max_people && !(entry && entry->live)) {
    return refuse(fmt::format("session is full ({} people)", max_people));
  }
  // A valid token skips the link, Google and approval checks below.
  if (entry) return {AdmissionDecision::Admit, {}};
  if (joiner.via == Via::Tunnel && !joiner.has_link) {
    return refuse("joining over the internet needs an invite link");
  }
  if (joiner.via == Via::Tunnel && room.policy.require_google_online && !email) {
    return refuse("this session needs you to sign in with Google");
  }
  // Local joiners without a link are asked about; tunnel joiners without one were already refused
  // above.
  if (!joiner.has_link) return {AdmissionDecision::Ask, {}};
  const bool owner_here = joiner.via == Via::Local && room.policy.local_owner;
  if (owner_here || (email && room.policy.allow.contains(*email)) || !room.policy.ask) {
    return {AdmissionDecision::Admit, {}};
  }
  return {AdmissionDecision::Ask, {}};
}

Role choose_join_role(const Room& room, const JoinIdentity& joiner, SteadyClock::time_point now) {
  // A resumed place keeps its exact role, `Owner` included.
  if (const ResumeEntry* entry = valid_entry(room, joiner.resume, now)) return entry->role;
  if (joiner.via == Via::Local && joiner.has_link && room.policy.local_owner) return Role::Owner;
  if (const std::string* email = google_email(joiner)) {
    auto found = room.policy.roles.find(*email);
    if (found != room.policy.roles.end()) return below_owner(found->second);
  }
  return below_owner(room.policy.default_role);
}

Admitted admit_peer(Room& room, const JoinIdentity& joiner, Role role, SteadyClock::time_point now,
                    SteadyClock::duration resume_window) {
  std::optional<GoogleIdentity> identity = joiner.identity;
  bool resumed = false;
  FileOrderHeard heard;
  Envelopes left;
  if (valid_entry(room, joiner.resume, now)) {
    // Looked up again because `valid_entry` gives a const pointer, while the entry must be moved
    // out and erased.
    auto found = room.resume.find(*joiner.resume);
    ResumeEntry entry = std::move(found->second);
    room.resume.erase(found);
    // The joiner's current identity wins; the stored one fills in when it sends none.
    if (!identity) identity = entry.identity;
    heard = entry.heard;
    if (entry.live) {
      room.replaced.push_back(entry.peer);
      // The old entry was erased just above, so `leave_room` finds no live entry for the old peer
      // and leaves no expiring token behind it.
      left = leave_room(room, entry.peer, now, resume_window);
    }
    resumed = true;
  }

  // The id is allocated after the old place has gone.
  const std::uint16_t peer = allocate_peer_id(room);
  const Token16 token = random_bytes_16();
  // The new entry is live with no expiry until `leave_room` sets one.
  room.resume[token] = ResumeEntry{identity, std::nullopt, true, peer, role, heard};

  PeerInfo info;
  info.id = peer;
  // Chosen after the old place left and before this peer is inserted, so a resumer keeps its name
  // instead of getting " (2)".
  info.name = display_name(room, joiner, identity, peer);
  info.color = peer_color(peer);
  info.via = joiner.via;
  if (identity) info.email = identity->email;
  info.verified = identity.has_value();
  info.role = role;
  room.peers[peer] = info;

  Admitted admitted{peer, {}};
  Envelopes& out = admitted.envelopes;
  // `Welcome` goes first, then the old place's departure, then `PeerJoined` for the others, then
  // the existing states and presence for the joiner.
  out.push_back(ordered(server::Welcome{peer, roster(room), token, resumed}, Route::to(peer)));
  for (auto& envelope : left) out.push_back(std::move(envelope));
  out.push_back(ordered(server::PeerJoined{info}, Route::everyone_but(peer)));
  for (const auto& [from, data] : room.states) {
    out.push_back(ordered(server::State{from, data}, Route::to(peer)));
  }
  for (const auto& [from, data] : room.presence) {
    out.push_back(ordered(server::Presence{from, data}, Route::to(peer)));
  }
  return admitted;
}

Envelopes leave_room(Room& room, std::uint16_t peer, SteadyClock::time_point now,
                     SteadyClock::duration resume_window) {
  // Expired entries are purged on each departure, so the map does not keep them.
  std::erase_if(room.resume, [&](const auto& item) {
    return item.second.expires && *item.second.expires <= now;
  });
  auto shown = room.peers.find(peer);
  for (auto& [token, entry] : room.resume) {
    if (entry.live && entry.peer == peer) {
      entry.live = false;
      entry.expires = now + resume_window;
      // Read before `room.peers.erase` below, while the place is still shown.
      if (shown != room.peers.end()) entry.seen = shown->second;
    }
  }
  Envelopes out;
  std::vector<std::string> paths;
  // The paths are copied first so the loop doesn't iterate `room.scenes` while `leave_scene` works
  // on the room.
  for (const auto& [path, scene] : room.scenes) paths.push_back(path);
  for (const auto& path : paths) {
    for (auto& envelope : leave_scene(room, peer, path)) out.push_back(std::move(envelope));
  }
  room.states.erase(peer);
  room.presence.erase(peer);
  // `PeerLeft` is sent only when the peer was in the room, so calling this twice sends it once.
  if (room.peers.erase(peer) > 0) {
    out.push_back(ordered(server::PeerLeft{peer}, Route::everyone_but(peer)));
  }
  return out;
}

// Returns the first live match found by walking every resume entry.
ResumeEntry* live_resume_entry(Room& room, std::uint16_t peer) {
  for (auto& [token, entry] : room.resume) {
    if (entry.live && entry.peer == peer) return &entry;
  }
  return nullptr;
}

void forget_resume_entries(Room& room, const std::string& email) {
  // Matches on the stored identity's email only, so entries without an identity are kept.
  std::erase_if(room.resume, [&](const auto& item) {
    return item.second.identity && item.second.identity->email == email;
  });
}

}  // namespace velmora
