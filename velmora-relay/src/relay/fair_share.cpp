#include "relay/fair_share.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velmora {

bool fair_to_take(std::uint64_t total, std::uint64_t in_use, std::uint64_t more,
                  const std::map<std::uint16_t, std::uint64_t>& held, std::uint16_t peer) {
  if (in_use + more > total) return false;
  const std::uint64_t share = kept_for_each(total);
  auto own = held.find(peer);
  if ((own == held.end() ? 0 : own->second) + more <= share) return true;
  // What the others may still claim: the unused part of each share, people not in the room (or
  // holding nothing) counted with their whole share.
  std::uint64_t others = 0;
  std::uint64_t claimed = 0;
  for (const auto& [other, amount] : held) {
    if (other == peer) continue;
    ++others;
    claimed += share - std::min(share, amount);
  }
  if (others < max_people - 1) claimed += (max_people - 1 - others) * share;
  return in_use + more + claimed <= total;
}

std::string kept_for_others_reason(const std::string& path, std::string_view outcome,
                                   std::size_t open, std::string_view things) {
  return fmt::format(
      "{} wasn't {}: you have {} {} open, and the places left are kept for the others", path,
      outcome, open, things);
}

}  // namespace velmora
