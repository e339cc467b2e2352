#pragma once
// A join request waiting for the host or an admin, and the one-shot answer that links the
// answering task to the joiner's connection.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proto/records.hpp"

namespace velmora {

/// What ends a request's wait from outside its connection.
struct ApprovalAnswer {
  std::optional<Role> role;  ///< lets the joiner in with this role; none declines
  bool gave_way = false;     ///< not an answer: the request made room for a joiner with a link
};

/// The answer slot of one request. The waiting connection owns it; the queue keeps only a weak
/// reference, so a gone waiter shows.
using ApprovalSlot =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ApprovalAnswer)>;

/// One waiting join request.
struct PendingJoin {
  std::uint32_t id = 0;
  std::string name;
  std::optional<std::string> email;
  Via via = Via::Lan;
  bool has_link = false;
  std::string code;
  std::weak_ptr<ApprovalSlot> answer;
  std::chrono::steady_clock::time_point arrived;
  std::string address;  ///< where the joiner comes from, for the limit per address
};

/// The waiting queue's limits (`max_pending_requests` and the relay's settings).
struct QueueLimits {
  std::size_t max_waiting = 0;                   ///< requests waiting at once
  std::size_t max_without_link_per_address = 0;  ///< of those without a link, from one address
};

/// Where a joiner comes from, as the relay's intake knows it.
struct JoinerOrigin {
  std::string address;              ///< what the limits per address count it under
  std::uint64_t intake_ticket = 0;  ///< its place in the intake until it is queued (0: none)
};

/// How a request fared at the queue.
struct QueueOutcome {
  enum Kind { Queued, Full, AddressFull, Dropped };
  Kind kind = Full;
  /// A request without a link taken out to make room for this one (which has a link); its
  /// joiner is to be told through its answer slot.
  std::optional<PendingJoin> gave_way;
};

}  // namespace velmora
