#pragma once
// The stop signals of a program (SIGINT from Ctrl-C, SIGTERM from a service manager or `kill`),
// seen on a thread of their own, so that a stop is noticed however busy the program's other
// threads are.

#include <functional>
#include <thread>

namespace velmora::platform {

/// Name of the thread that calls a watch's `on_stop`.
inline constexpr const char* stop_signal_thread_name = "velmora-signals";

/// Watches SIGINT and SIGTERM from its construction until it is dropped. Each of them calls
/// `on_stop` on the watch's own thread, one call at a time, and no longer ends the process by
/// itself; once the watch is dropped the earlier handling is back. One watch at a time in a
/// process: a second one while the first lives is a fatal error.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::function<void()> on_stop);
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  std::function<void()> on_stop_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

}  // namespace velmora::platform
