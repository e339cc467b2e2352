#pragma once
// Shared pieces of the tunnel and cloudflared tests: temporary folders, a recorder of the
// supervisor's reports, and a runner for coroutines.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/tunnel.hpp"

namespace velmora {

/// Shows a state as its log line in test failures.
inline void PrintTo(const TunnelStatus& status, std::ostream* out) {
  *out << tunnel_log_line(status);
}

}  // namespace velmora

namespace velmora::testing {

/// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           ("velmora-tunnel-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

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
