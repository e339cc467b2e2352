#include "relay/intake_gate.hpp"

#include <algorithm>
#include <iterator>

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the place out of every index and gives its drop to `drops`.
void give_up(IntakeGate& gate, AddressPlaces::iterator place, GateDrops& drops) {
  auto address = gate.by_address.find(place->address);
  gate.by_ticket.erase(place->ticket);
  drops.push_back(std::move(place->drop));
  address->second.erase(place);
  if (address->second.empty()) gate.by_address.erase(address);
  --gate.places;
}

// While `address` holds more than its most places, gives up its idlest other than `keep`.
void trim_address(IntakeGate& gate, const IntakeLimits& limits, const std::string& address,
                  std::uint64_t keep, GateDrops& drops) {
  const std::size_t most = std::max<std::size_t>(limits.max_places_per_address, 1);
  auto found = gate.by_address.find(address);
  while (found != gate.by_address.end() && found->second.size() > most) {
    auto idlest = found->second.begin();
    if (idlest->ticket == keep) ++idlest;
    give_up(gate, idlest, drops);
  }
}

// The address that gives up a place when the gate is full: the one holding the most, and of
// those holding as many, the one whose idlest place is idlest.
AddressPlaces& fullest_address(IntakeGate& gate) {
  auto fullest = gate.by_address.begin();
  for (auto it = gate.by_address.begin(); it != gate.by_address.end(); ++it) {
    const auto held = it->second.size(), most = fullest->second.size();
    if (held > most ||
        (held == most && it->second.front().progress < fullest->second.front().progress)) {
      fullest = it;
    }
  }
  return fullest->second;
}

// Puts the place last in its address's order, as the one that moved on most recently.
void mark_progress(IntakeGate& gate, AddressPlaces& places, AddressPlaces::iterator place) {
  place->progress = gate.next_progress++;
  places.splice(places.end(), places, place);
}

// Forgets the addresses whose allowance is whole again and whose refusal was told long enough
// ago; when more than half of the most remembered are still busy, forgets them all: a peer
// with that many addresses is not held back by a limit per address anyway, and memory stays
// bounded.
void forget_rested(IntakeGate& gate, const IntakeLimits& limits, Clock::time_point now) {
  const std::size_t most = std::max<std::size_t>(limits.max_handshake_addresses, 1);
  if (gate.handshakes.size() < most) return;
  std::erase_if(gate.handshakes, [&](const auto& item) {
    const HandshakeAllowance& allowance = item.second;
    return allowance.due <= now && allowance.returns_due <= now &&
           (!allowance.told || *allowance.told + limits.refusal_note_interval <= now);
  });
  if (gate.handshakes.size() > most / 2) gate.handshakes.clear();
}

// One step of the generic cell rate algorithm: with `due` the time its allowance is whole
// again, whether one more may go at `now` within a burst of `burst` and one per `interval`;
// moves `due` one interval on when it may.
bool take_cell(Clock::time_point& due, std::size_t burst, Clock::duration interval,
               Clock::time_point now) {
  const auto whole = std::max(due, now);
  const auto cells = static_cast<long>(std::max<std::size_t>(burst, 1));
  if (whole - interval * (cells - 1) > now) return false;
  due = whole + interval;
  return true;
}

}  // namespace

GateEntry take_gate_place(IntakeGate& gate, const IntakeLimits& limits, std::string address,
                          std::function<void()> drop) {
  GateEntry entry;
  entry.ticket = gate.next_ticket++;
  AddressPlaces& places = gate.by_address[address];
  auto place = places.insert(places.end(), GatePlace{entry.ticket, std::move(address),
                                                     std::move(drop), gate.next_progress++});
  gate.by_ticket[entry.ticket] = place;
  ++gate.places;
  trim_address(gate, limits, place->address, entry.ticket, entry.drops);
  const std::size_t most = std::max<std::size_t>(limits.max_places, 1);
  while (gate.places > most) {
    // Never the newcomer: it is its address's most recent place, and of all the idlest places
    // of the addresses the most recent.
    AddressPlaces& fullest = fullest_address(gate);
    give_up(gate, fullest.begin(), entry.drops);
  }
  return entry;
}

void note_gate_progress(IntakeGate& gate, std::uint64_t ticket) {
  auto found = gate.by_ticket.find(ticket);
  if (found == gate.by_ticket.end()) return;
  mark_progress(gate, gate.by_address[found->second->address], found->second);
}

GateDrops move_gate_place(IntakeGate& gate, const IntakeLimits& limits, std::uint64_t ticket,
                          std::string address) {
  GateDrops drops;
  auto found = gate.by_ticket.find(ticket);
  if (found == gate.by_ticket.end()) return drops;
  auto place = found->second;
  auto from = gate.by_address.find(place->address);
  if (place->address == address) {
    mark_progress(gate, from->second, place);
    return drops;
  }
  AddressPlaces& to = gate.by_address[address];
  to.splice(to.end(), from->second, place);  // the iterator stays valid, now into `to`
  if (from->second.empty()) gate.by_address.erase(from);
  place->address = std::move(address);
  place->progress = gate.next_progress++;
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

std::size_t gate_places_of(const IntakeGate& gate, const std::string& address) {
  auto found = gate.by_address.find(address);
  return found == gate.by_address.end() ? 0 : found->second.size();
}

bool take_gate_handshake(IntakeGate& gate, const IntakeLimits& limits, const std::string& address,
                         Clock::time_point now) {
  auto found = gate.handshakes.find(address);
  if (found != gate.handshakes.end()) {
    return take_cell(found->second.due, limits.handshake_burst, limits.handshake_interval, now);
  }
  forget_rested(gate, limits, now);
  HandshakeAllowance fresh{now, now, std::nullopt};
  take_cell(fresh.due, limits.handshake_burst, limits.handshake_interval, now);
  gate.handshakes.emplace(address, fresh);
  return true;
}

void give_back_gate_handshake(IntakeGate& gate, const IntakeLimits& limits,
                              const std::string& address, Clock::time_point now) {
  auto found = gate.handshakes.find(address);
  if (found == gate.handshakes.end()) return;  // forgotten: its allowance is whole
  HandshakeAllowance& allowance = found->second;
  if (allowance.due <= now) return;  // whole already
  if (!take_cell(allowance.returns_due, limits.handshake_returns, limits.handshake_return_interval,
                 now)) {
    return;
  }
  allowance.due = std::max(now, allowance.due - limits.handshake_interval);
}

bool tell_gate_refusal(IntakeGate& gate, const IntakeLimits& limits, const std::string& address,
                       Clock::time_point now) {
  auto found = gate.handshakes.find(address);
  if (found == gate.handshakes.end()) return true;
  auto& told = found->second.told;
  if (told && *told + limits.refusal_note_interval > now) return false;
  told = now;
  return true;
}

}  // namespace velmora
