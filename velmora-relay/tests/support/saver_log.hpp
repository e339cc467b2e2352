#pragma once
// A policy saver for tests: records the rules it reads at each call.

#include <cstddef>
#include <mutex>
#include <vector>

#include "relay/policy.hpp"
#include "relay/relay.hpp"

namespace velmora::testing {

/// Installs itself as the relay's policy saver; each call reads the rules with
/// `policy_snapshot`, which would never return if the saver were called under the room lock.
class SaverLog {
 public:
  explicit SaverLog(Relay& relay) : relay_(relay) {
    relay_.set_policy_saver([this] {
      Policy now = policy_snapshot(relay_);
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(now));
    });
  }
  ~SaverLog() { relay_.set_policy_saver(nullptr); }
  SaverLog(const SaverLog&) = delete;
  SaverLog& operator=(const SaverLog&) = delete;

  /// How many times the saver was called so far.
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

  /// The rules the last call read (default rules before the first call).
  Policy last() {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Policy{} : seen_.back();
  }

 private:
  Relay& relay_;
  std::mutex mutex_;
  std::vector<Policy> seen_;
};

}  // namespace velmora::testing
