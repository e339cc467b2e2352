#pragma once
// A policy saver for tests: records the rules it is given at each call.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "relay/policy.hpp"
#include "relay/relay.hpp"

namespace velmora::testing {

/// Installs itself as the relay's policy saver and records the rules each call is given; each
/// call also reads the rules with `policy_snapshot`, which would never return if the saver were
/// called under the room lock. The tests make their changes one at a time, so each call's number
/// is above the one before.
class SaverLog {
 public:
  explicit SaverLog(Relay& relay) : relay_(relay) {
    relay_.set_policy_saver([this](const Policy& rules, std::uint64_t change) {
      (void)policy_snapshot(relay_);
      std::lock_guard lock(mutex_);
      EXPECT_GT(change, last_change_);
      last_change_ = change;
      seen_.push_back(rules);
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

  /// The rules the last call was given (default rules before the first call).
  Policy last() {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? Policy{} : seen_.back();
  }

 private:
  Relay& relay_;
  std::mutex mutex_;
  std::vector<Policy> seen_;
  std::uint64_t last_change_ = 0;
};

}  // namespace velmora::testing
