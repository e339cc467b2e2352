#include "relay/intake_gate.hpp"

#include <algorithm>
#include <iterator>

namespace velmora {
namespace {

using Places = std::list<GatePlace>;

// Takes the place out of every index and gives its drop to `drops`.
void give_up(IntakeGate& gate, Places::iterator place, GateDrops& drops) {
  auto count = gate.per_address.find(place->address);
  if (count != gate.per_address.end() && --count->second == 0) gate.per_address.erase(count);
  gate.by_ticket.erase(place->ticket);
  drops.push_back(std::move(place->drop));
  gate.places.erase(place);
}

// While `address` holds more than its most places, gives up its oldest other than `keep`.
void trim_address(IntakeGate& gate, const IntakeLimits& limits, const std::string& address,
                  std::uint64_t keep, GateDrops& drops) {
  const std::size_t most = std::max<std::size_t>(limits.max_places_per_address, 1);
  auto place = gate.places.begin();
  while (gate.per_address[address] > most && place != gate.places.end()) {
    auto next = std::next(place);
    if (place->address == address && place->ticket != keep) give_up(gate, place, drops);
    place = next;
  }
}

// Forgets the addresses whose allowance is whole again; when more than half of the most
// remembered are still spending theirs, forgets them all: a peer with that many addresses is
// not held back by a limit per address anyway, and memory stays bounded.
void forget_rested(IntakeGate& gate, const IntakeLimits& limits,
                   std::chrono::steady_clock::time_point now) {
  const std::size_t most = std::max<std::size_t>(limits.max_handshake_addresses, 1);
  if (gate.handshakes_due.size() < most) return;
  std::erase_if(gate.handshakes_due, [&](const auto& item) { return item.second <= now; });
  if (gate.handshakes_due.size() > most / 2) gate.handshakes_due.clear();
}

}  // namespace

GateEntry take_gate_place(IntakeGate& gate, const IntakeLimits& limits, std::string address,
                          std::function<void()> drop) {
  GateEntry entry;
  entry.ticket = gate.next_ticket++;
  ++gate.per_address[address];
  auto place = gate.places.insert(gate.places.end(),
                                  GatePlace{entry.ticket, std::move(address), std::move(drop)});
  gate.by_ticket[entry.ticket] = place;
  trim_address(gate, limits, place->address, entry.ticket, entry.drops);
  const std::size_t most = std::max<std::size_t>(limits.max_places, 1);
  while (gate.places.size() > most) give_up(gate, gate.places.begin(), entry.drops);
  return entry;
}

void note_gate_progress(IntakeGate& gate, std::uint64_t ticket) {
  auto found = gate.by_ticket.find(ticket);
  if (found == gate.by_ticket.end()) return;
  gate.places.splice(gate.places.end(), gate.places, found->second);
}

GateDrops move_gate_place(IntakeGate& gate, const IntakeLimits& limits, std::uint64_t ticket,
                          std::string address) {
  GateDrops drops;
  auto found = gate.by_ticket.find(ticket);
  if (found == gate.by_ticket.end()) return drops;
  auto place = found->second;
  gate.places.splice(gate.places.end(), gate.places, place);
  if (place->address == address) return drops;
  auto count = gate.per_address.find(place->address);
  if (count != gate.per_address.end() && --count->second == 0) gate.per_address.erase(count);
  place->address = std::move(address);
  ++gate.per_address[place->address];
  trim_address(gate, limits, place->address, ticket, drops);
  return drops;
}

bool free_gate_place(IntakeGate& gate, std::uint64_t ticket) {
  auto found = gate.by_ticket.find(ticket);
  if (found == gate.by_ticket.end()) return false;
  GateDrops unused;
  give_up(gate, found->second, unused);
  return true;
}

bool take_gate_handshake(IntakeGate& gate, const IntakeLimits& limits, const std::string& address,
                         std::chrono::steady_clock::time_point now) {
  // One due time per address (the generic cell rate algorithm): each handshake moves it one
  // interval on; a handshake may start while it lies less than the burst's worth ahead.
  const auto interval = limits.handshake_interval;
  const auto burst = static_cast<long>(std::max<std::size_t>(limits.handshake_burst, 1));
  auto found = gate.handshakes_due.find(address);
  const auto due = found == gate.handshakes_due.end() ? now : std::max(found->second, now);
  if (due - interval * (burst - 1) > now) return false;
  if (found == gate.handshakes_due.end()) {
    forget_rested(gate, limits, now);
    gate.handshakes_due[address] = due + interval;
  } else {
    found->second = due + interval;
  }
  return true;
}

}  // namespace velmora
