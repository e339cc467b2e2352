#pragma once
// The task behind a joined session: it tries the session's addresses, signs in, runs the
// connected loop, and after a lost connection comes back with its resume token, backing off
// between failed attempts for up to 600 s. Everything it reports goes into the shared state.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/file_thread.hpp"
#include "net/google_tasks.hpp"
#include "net/net_events.hpp"
#include "net/net_settings.hpp"
#include "net/shared_state.hpp"
#include "proto/records.hpp"

namespace velmora {

/// What a session task is started with.
struct JoinTarget {
  std::vector<std::string> urls;          ///< WebSocket URLs to try, in order
  std::string name;                       ///< shown in status events until the host's name is known
  std::optional<std::string> link;        ///< the invite link, for the recent sessions
  std::optional<std::string> pointer_id;  ///< the link's Drive address-file id
  Key32 host_key{};
  std::optional<Key32> secret;
};

/// How long a leave waits for the session task to end before it is cut off.
inline constexpr auto session_close_limit = std::chrono::seconds(2);

/// A running session task, as its owner sees it. `done` and `cancel` are used on `strand`.
struct SessionTask {
  explicit SessionTask(boost::asio::io_context& io) : strand(io.get_executor()), ended(strand) {}
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::cancellation_signal cancel;
  boost::asio::steady_timer ended;  ///< woken when the task ends
  bool done = false;
  std::shared_ptr<std::atomic<bool>> cancelled;  ///< the scope's flag
};

/// The inputs of one session task.
struct SessionInputs {
  JoinTarget target;
  std::string display_name;
  SessionScope scope;
  CommandReceiver commands;
  NetSettings settings;
  /// The handle's project folder, open paths and file threads.
  std::shared_ptr<FileHub> files;
  /// The Google account whose ID token each attempt carries; none without Google.
  GoogleRef google;
  /// The runtime's gate, for the channels of the task's file threads.
  std::shared_ptr<RuntimeGate> gate;
};

/// Starts the session task on a strand of its own.
std::shared_ptr<SessionTask> spawn_session(boost::asio::io_context& io, SessionInputs inputs);

/// Waits up to `session_close_limit` for the task to end; then cuts it off at its current wait,
/// after which it reports nothing (no final status, no clearing of the session state).
void close_session_task(std::shared_ptr<SessionTask> task);

}  // namespace velmora
