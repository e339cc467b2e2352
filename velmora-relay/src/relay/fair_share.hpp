#pragma once
// A fair share of something the room's people share and that is bounded for the whole room:
// the places of documents and scenes, and the memory of the documents. Every person (up to the
// room's 32) is kept a share they can always use, whatever the others hold; one person may hold
// more only out of what is left once every other person's share that they don't use yet is set
// aside. So one person can't shut the others out, and a person alone can still use about half.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "relay/room.hpp"

namespace velmora {

/// What each person is kept of `total`: a sixty-fourth, so that the shares of a full room
/// together are half of it.
constexpr std::uint64_t kept_for_each(std::uint64_t total) {
  return total / (2 * max_people);
}

/// The most one person may hold of `total`: what is left once the other people's shares are
/// set aside.
constexpr std::uint64_t most_for_one(std::uint64_t total) {
  return total - (max_people - 1) * kept_for_each(total);
}

/// Whether `peer` may take `more` of `total`, of which `in_use` is taken and can't be given
/// back, given what each person holds (`held`; a person absent from it holds nothing): within
/// its own share when the rest is free, beyond it only while the others' unused shares stay
/// free. What people hold may overlap (a document several people have open counts for each).
bool fair_to_take(std::uint64_t total, std::uint64_t in_use, std::uint64_t more,
                  const std::map<std::uint16_t, std::uint64_t>& held, std::uint16_t peer);

/// The refusal of a place `fair_to_take` kept for the others: "{path} wasn't {outcome}: you
/// have {open} {things} open, and the places left are kept for the others".
std::string kept_for_others_reason(const std::string& path, std::string_view outcome,
                                   std::size_t open, std::string_view things);

}  // namespace velmora
