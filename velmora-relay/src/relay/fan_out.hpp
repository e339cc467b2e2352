#pragma once
// One message to every member of a set of peers (documents and scenes), encoded once.

#include <cstdint>
#include <optional>
#include <set>

#include "relay/envelope.hpp"

namespace velmora {

/// Appends one envelope carrying `message` to every peer of `peers` except `except`, in
/// ascending id order; nothing when no peer is left.
inline void fan_out(Envelopes& out, const std::set<std::uint16_t>& peers,
                    std::optional<std::uint16_t> except, Lane lane, ServerMessage message) {
  std::vector<std::uint16_t> targets;
  targets.reserve(peers.size());
  for (std::uint16_t peer : peers) {
    if (peer != except) targets.push_back(peer);
  }
  if (targets.empty()) return;
  out.push_back(Envelope{lane, std::move(message), Route::among(std::move(targets))});
}

}  // namespace velmora
