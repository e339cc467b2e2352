#pragma once
// Reading what a real client was sent, up to a known point.

#include <stdexcept>
#include <vector>

#include "relay_harness.hpp"

namespace velmora::testing {

/// Everything the client receives before the answer to a ping sent now.
inline std::vector<ServerMessage> drain(RelayHarness& h, Joined& joined) {
  static std::atomic<std::uint64_t> next_t{1000};
  const std::uint64_t t = next_t++;
  EXPECT_TRUE(h.send(joined, client::Ping{t}));
  std::vector<ServerMessage> seen;
  while (true) {
    auto message = h.receive(joined);
    if (!message) throw std::runtime_error(describe(message.error()));
    if (auto* pong = std::get_if<server::Pong>(&*message); pong && pong->t == t) return seen;
    seen.push_back(std::move(*message));
  }
}

/// The messages of type M among `messages`, in order.
template <class M>
std::vector<M> only(const std::vector<ServerMessage>& messages) {
  std::vector<M> found;
  for (const auto& m : messages) {
    if (auto* wanted = std::get_if<M>(&m)) found.push_back(*wanted);
  }
  return found;
}

}  // namespace velmora::testing
