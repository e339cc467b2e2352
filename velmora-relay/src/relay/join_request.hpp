#pragma once
// A join request waiting for the host or an admin, and the one-shot answer that links the
// answering task to the joiner's connection.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proto/records.hpp"

namespace velmora {

/// The answer slot of one request: a role lets the joiner in with it, none declines. The
/// waiting connection owns it; the queue keeps only a weak reference, so a gone waiter shows.
using ApprovalSlot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        std::optional<Role>)>;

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
};

}  // namespace velmora
