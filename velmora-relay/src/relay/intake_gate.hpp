#pragma once
// The gate in front of admission: the places that connections not yet admitted hold, how many
// of them one address may hold, and how often one address may start a Noise handshake. Pure
// rules over a plain record; the relay keeps one `IntakeGate` behind its gate lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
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
  std::size_t max_handshake_addresses = 1;  ///< addresses whose handshakes are remembered
};

/// The place of one connection: where it comes from and how to drop it.
struct GatePlace {
  std::uint64_t ticket = 0;
  std::string address;
  std::function<void()> drop;  ///< closes the connection; called with no lock held
};

/// The connections that hold a place, in the order they are dropped, and the handshakes each
/// address started lately.
struct IntakeGate {
  std::list<GatePlace> places;  ///< least recent progress first
  std::unordered_map<std::uint64_t, std::list<GatePlace>::iterator> by_ticket;
  std::unordered_map<std::string, std::size_t> per_address;
  /// Per address, when its allowance of handshakes is whole again; an address not named has
  /// its whole burst.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> handshakes_due;
  std::uint64_t next_ticket = 1;
};

/// The drops a change of the gate asks for: the caller makes them once its lock is let go.
using GateDrops = std::vector<std::function<void()>>;

/// A place taken: its ticket, and the places given up to make room.
struct GateEntry {
  std::uint64_t ticket = 0;
  GateDrops drops;
};

/// Gives a connection from `address` a place at the back of the drop order. When the address
/// already holds its most places, its place with the least recent progress is given up; when
/// the gate is full, the place with the least recent progress of all is.
GateEntry take_gate_place(IntakeGate& gate, const IntakeLimits& limits, std::string address,
                          std::function<void()> drop);

/// The connection made progress: its place goes to the back of the drop order. A ticket without
/// a place (given up, or freed) is ignored.
void note_gate_progress(IntakeGate& gate, std::uint64_t ticket);

/// Counts the place under `address` from now on (and as progress), giving up that address's
/// place with the least recent progress when it now holds too many. A ticket without a place is
/// ignored.
GateDrops move_gate_place(IntakeGate& gate, const IntakeLimits& limits, std::uint64_t ticket,
                          std::string address);

/// Frees the place; gives whether the ticket held one.
bool free_gate_place(IntakeGate& gate, std::uint64_t ticket);

/// Whether `address` may start a handshake at `now`: each address may start `handshake_burst`
/// at once, then one more every `handshake_interval`. Counts the handshake when it may.
bool take_gate_handshake(IntakeGate& gate, const IntakeLimits& limits, const std::string& address,
                         std::chrono::steady_clock::time_point now);

}  // namespace velmora
