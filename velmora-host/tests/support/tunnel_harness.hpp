#pragma once
// Shared pieces of the tunnel and cloudflared tests: a recorder of the supervisor's reports
// and a runner for coroutines.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/tunnel.hpp"
#include "support/temp_dir.hpp"

namespace velmora {

/// Shows a state as its log line in test failures.
inline void PrintTo(const TunnelStatus& status, std::ostream* out) {
  *out << tunnel_log_line(status);
}

}  // namespace velmora

namespace velmora::testing {

/// Runs one coroutine to its end on a fresh io_context and gives its result.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return std::move(*result);
}

/// Keeps every state and log line the supervisor reports, with the time of each state.
class ReportRecorder {
 public:
  TunnelReport report() {
    return TunnelReport{[this](TunnelStatus s) {
                          std::lock_guard lock(mutex_);
                          statuses_.push_back(std::move(s));
                          times_.push_back(std::chrono::steady_clock::now());
                        },
                        [this](std::string line) {
                          std::lock_guard lock(mutex_);
                          logs_.push_back(std::move(line));
                        }};
  }
  std::vector<TunnelStatus> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  /// Waits up to `limit` until `done` holds for the states seen so far.
  bool wait_until(const std::function<bool(const std::vector<TunnelStatus>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(statuses())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TunnelStatus> statuses_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::string> logs_;
};

}  // namespace velmora::testing
