#pragma once
// Test helpers for the host window: a host state whose relay listens on 127.0.0.1 with that
// address as its LAN address, and joiners that connect to it from this process.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_state.hpp"
#include "host_harness.hpp"

namespace velmora::testing {

/// A session on loopback: relay listening on 127.0.0.1 on a port the system chose, run by two
/// worker threads, its rules applied as at start-up (asking on) except that joiners from this
/// computer aren't taken as the host's own editor, and Google ID tokens checked
/// by a stand-in that takes the token "x" as the verified account "x@example.com".
struct UiSession {
  explicit UiSession(const std::string& session_name);
  ~UiSession();
  UiSession(const UiSession&) = delete;
  UiSession& operator=(const UiSession&) = delete;

  TempDir root;
  ConfigHome home{root.path()};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<HostState> state;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  /// Whether joiners from this computer with a link come in as the host's own editor (Owner).
  void set_local_owner(bool on);
};

/// One person joining from this process; stays connected until it is destroyed.
struct Joiner {
  enum Stage { Connecting, Waiting, In, Refused, Removed };
  /// Joins `session` as `name`, with the session's link secret unless `with_link` is false,
  /// and with the ID token `token` when given.
  Joiner(UiSession& session, std::string name, bool with_link = true,
         std::optional<std::string> token = std::nullopt);
  ~Joiner();
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;

  std::atomic<int> stage{Connecting};
  /// The refusal or removal text, once there is one.
  std::string reason() const;

  boost::asio::io_context io;
  std::thread thread;
  mutable std::mutex mutex;
  std::string reason_;
};

/// Waits until the session has `count` waiting requests.
bool wait_requests(UiSession& session, std::size_t count);

/// Waits until the joiner reached `stage`.
bool wait_stage(const Joiner& joiner, Joiner::Stage stage);

/// Connects `name`, lets them in with `role` and waits until they are in.
std::unique_ptr<Joiner> admit(UiSession& session, const std::string& name, Role role,
                              std::optional<std::string> token = std::nullopt);

}  // namespace velmora::testing
