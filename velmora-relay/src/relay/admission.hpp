#pragma once
// Admission under the room's rules, entry roles, and the resume tokens that let a person come
// back into their place. Every function here runs with the room lock held.

#include <chrono>
#include <cstdint>
#include <string>

#include "relay/envelope.hpp"
#include "relay/join_identity.hpp"
#include "relay/room.hpp"

namespace velmora {

using SteadyClock = std::chrono::steady_clock;

/// How long a departed person's resume token keeps working unless the relay says otherwise.
inline constexpr SteadyClock::duration default_resume_window = std::chrono::seconds(600);

/// What the room says about a signed-in joiner.
struct AdmissionDecision {
  enum Kind { Admit, Ask, Refuse };
  Kind kind = Refuse;
  std::string reason;  ///< the refusal text for `Refuse`
};

/// Admit at once, ask the host, or refuse with the text the joiner is sent.
AdmissionDecision check_admission(const Room& room, const JoinIdentity& joiner,
                                  SteadyClock::time_point now = SteadyClock::now());

/// The role a joiner admitted without an approval gets.
Role choose_join_role(const Room& room, const JoinIdentity& joiner,
                      SteadyClock::time_point now = SteadyClock::now());

/// The result of `admit_peer`.
struct Admitted {
  std::uint16_t peer = 0;
  Envelopes envelopes;  ///< `Welcome` to the joiner first, then what the others are told
};

/// Puts the joiner into the room with the role: a fresh peer id, colour, unique name and
/// resume token; a valid resume token takes over (and, when still live, ends) the old place,
/// with what its editor had heard of the shared folder's changes.
Admitted admit_peer(Room& room, const JoinIdentity& joiner, Role role,
                    SteadyClock::time_point now = SteadyClock::now(),
                    SteadyClock::duration resume_window = default_resume_window);

/// Takes a peer out of the room and its scenes and documents; its resume token stays valid for
/// the resume window, its entry keeping the person as the room showed them. Gives scene envelopes
/// first and `PeerLeft` for the others last.
Envelopes leave_room(Room& room, std::uint16_t peer,
                     SteadyClock::time_point now = SteadyClock::now(),
                     SteadyClock::duration resume_window = default_resume_window);

/// The resume entry of `peer`'s place while it is in the room; none once it left (or when the
/// id isn't in the room).
ResumeEntry* live_resume_entry(Room& room, std::uint16_t peer);

/// Removes every resume entry of this account, live or not.
void forget_resume_entries(Room& room, const std::string& email);

/// The colour of a peer id, 0xRRGGBB from a palette of twelve.
std::uint32_t peer_color(std::uint16_t peer);

}  // namespace velmora
