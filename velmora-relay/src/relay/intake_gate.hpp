#pragma once
// The gate in front of admission: the places that connections not yet admitted hold, how many
// of them one address may hold, and how often one address may start a Noise handshake. Pure
// rules over a plain record; the relay keeps one `IntakeGate` behind its gate lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {

/// The gate's limits, from the relay's settings (where each number is explained); a count of 0
/// counts as 1.
struct IntakeLimits {
  std::size_t max_places = 1;              ///< connections not yet admitted, in total
  std::size_t max_places_per_address = 1;  ///< of those, from one address
  std::size_t handshake_burst = 1;         ///< handshakes one address may start at once
  /// After the burst, one more handshake per this time.
  std::chrono::steady_clock::duration handshake_interval{};
  /// Handshakes of admitted joiners one address may be given back at once ...
  std::size_t handshake_returns = 1;
  /// ... and then one more per this time.
  std::chrono::steady_clock::duration handshake_return_interval{};
  /// A refused handshake is told at most once per this time and address.
  std::chrono::steady_clock::duration refusal_note_interval{};
  std::size_t max_handshake_addresses = 1;  ///< addresses whose handshakes are remembered
};

/// The place of one connection: where it comes from and how to drop it.
struct GatePlace {
  std::uint64_t ticket = 0;
  std::string address;
  std::function<void()> drop;  ///< closes the connection; called with no lock held
  std::uint64_t progress = 0;  ///< when it last made progress, counted in the gate's steps
};

/// The places of one address, least recent progress first.
using AddressPlaces = std::list<GatePlace>;

/// One address's handshakes: when its allowance is whole again, when the handshakes it may be
/// given back are, and when a refusal of it was last told.
struct HandshakeAllowance {
  std::chrono::steady_clock::time_point due;
  std::chrono::steady_clock::time_point returns_due;
  std::optional<std::chrono::steady_clock::time_point> told;
};

/// The connections that hold a place, by address, and the handshakes each address started
/// lately.
struct IntakeGate {
  std::unordered_map<std::string, AddressPlaces> by_address;  ///< no address without a place
  std::unordered_map<std::uint64_t, AddressPlaces::iterator> by_ticket;
  std::size_t places = 0;
  /// An address not named has its whole allowance.
  std::unordered_map<std::string, HandshakeAllowance> handshakes;
  std::uint64_t next_ticket = 1;
  std::uint64_t next_progress = 1;
};

/// The drops a change of the gate asks for: the caller makes them once its lock is let go.
using GateDrops = std::vector<std::function<void()>>;

/// A place taken: its ticket, and the places given up to make room.
struct GateEntry {
  std::uint64_t ticket = 0;
  GateDrops drops;
};

/// Gives a connection from `address` a place. When the address already holds its most places,
/// its place with the least recent progress is given up; when the gate is full, the place with
/// the least recent progress of the address holding the most places is (of those holding as
/// many, the one whose idlest place is idlest), so a flood from a few addresses only ever
/// drops its own connections, and an address holding few never loses them to it.
GateEntry take_gate_place(IntakeGate& gate, const IntakeLimits& limits, std::string address,
                          std::function<void()> drop);

/// The connection made progress: it is its address's last place to be given up. A ticket
/// without a place (given up, or freed) is ignored.
void note_gate_progress(IntakeGate& gate, std::uint64_t ticket);

/// Counts the place under `address` from now on (and as progress), giving up that address's
/// place with the least recent progress when it now holds too many. A ticket without a place is
/// ignored.
GateDrops move_gate_place(IntakeGate& gate, const IntakeLimits& limits, std::uint64_t ticket,
                          std::string address);

/// Frees the place; gives whether the ticket held one.
bool free_gate_place(IntakeGate& gate, std::uint64_t ticket);

/// The places `address` holds.
std::size_t gate_places_of(const IntakeGate& gate, const std::string& address);

/// Whether `address` may start a handshake at `now`: each address may start `handshake_burst`
/// at once, then one more every `handshake_interval`. Counts the handshake when it may.
bool take_gate_handshake(IntakeGate& gate, const IntakeLimits& limits, const std::string& address,
                         std::chrono::steady_clock::time_point now);

/// A joiner from `address` was admitted: the handshake it took is given back, so people coming
/// back after a blip don't spend the allowance. At most `handshake_returns` at once, then one
/// per `handshake_return_interval`, so that one who can be let in still can't start handshakes
/// at will (each shows a fresh request code before its joiner signs in).
void give_back_gate_handshake(IntakeGate& gate, const IntakeLimits& limits,
                              const std::string& address,
                              std::chrono::steady_clock::time_point now);

/// Whether a refused handshake from `address` is to be told (logged) at `now`: once per
/// `refusal_note_interval` and address. Counts it when it is.
bool tell_gate_refusal(IntakeGate& gate, const IntakeLimits& limits, const std::string& address,
                       std::chrono::steady_clock::time_point now);

}  // namespace velmora
