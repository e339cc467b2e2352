#pragma once
// Reading what a real client was sent, up to a known point.

#include <stdexcept>
#include <vector>

#include "relay_harness.hpp"

namespace velmora::testing {

/// Everything the client receives before the answer to a ping with `t` sent now; the answer
/// goes into `answer` when given. An order mark's answer is the next pong of an order mark. Each
/// message is a hang past `limit` (longer in sanitizer builds).
inline std::vector<ServerMessage> drain_ping(
    RelayHarness& h, Joined& joined, std::uint64_t t, server::Pong* answer = nullptr,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  EXPECT_TRUE(h.send(joined, client::Ping{t}));
  std::vector<ServerMessage> seen;
  while (true) {
    auto message = h.receive(joined, limit);
    if (!message) throw std::runtime_error(describe(message.error()));
    auto* pong = std::get_if<server::Pong>(&*message);
    if (pong && (pong->t == t || (is_order_mark(t) && is_order_mark(pong->t)))) {
      if (answer != nullptr) *answer = *pong;
      return seen;
    }
    seen.push_back(std::move(*message));
  }
}

/// Everything the client receives before the answer to a ping sent now; each message is a hang
/// past `limit` (longer in sanitizer builds).
inline std::vector<ServerMessage> drain(
    RelayHarness& h, Joined& joined, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  static std::atomic<std::uint64_t> next_t{1000};
  return drain_ping(h, joined, next_t++, nullptr, limit);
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
