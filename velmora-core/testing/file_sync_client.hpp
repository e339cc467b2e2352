#pragma once
// A joined client whose project folder follows the host through FileSync, for tests and
// benchmarks: a reader coroutine on the connection's executor hands the relay's messages over,
// and the thread that calls `pass` runs FileSync on them, sends what it returns and hands out
// the queued uploads and deletions, as the editor's file thread does.

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/connection.hpp"
#include "filesync/file_sync.hpp"

namespace velmora::testing {

/// The relay's messages on their way from the reader to the file thread. The reader waits while
/// `max_waiting` are waiting, so a slow disk holds back the network instead of filling memory.
struct SyncInbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<ServerMessage> messages;
  /// Handled messages given back to the reader, which receives into them to reuse their buffers.
  std::vector<ServerMessage> spare;
  bool ended = false;        ///< the connection ended; nothing more arrives
  bool reader_done = false;  ///< the reader coroutine has returned
  std::size_t max_waiting = 8;
};

/// Messages on their way to the connection, sent in order by one coroutine at a time: the file
/// work hands them over and goes on, as the editor's file thread hands its messages to the
/// session task.
struct SendQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ClientMessage> waiting;
  std::uint64_t queued = 0;  ///< messages ever queued
  std::uint64_t sent = 0;    ///< of those, sent, in order
  bool draining = false;     ///< a coroutine is sending them
  bool failed = false;       ///< a send failed: the rest are dropped
};

class FileSyncClient {
 public:
  /// Takes over a joined connection and starts its reader; `root` is the project folder.
  FileSyncClient(Joined joined, std::filesystem::path root,
                 std::shared_ptr<OpenPaths> open_paths = {});
  /// Closes the connection and waits for the reader to end.
  ~FileSyncClient();
  FileSyncClient(const FileSyncClient&) = delete;
  FileSyncClient& operator=(const FileSyncClient&) = delete;

  /// Asks for the host's list.
  bool start();
  /// Waits up to `wait` for a message, then handles every waiting one (file messages through
  /// FileSync; the own roster entry sets the viewer flag), sends the replies and the queued
  /// changes. False once the connection has ended.
  bool pass(std::chrono::milliseconds wait);
  /// The periodic rescan, with its uploads and deletions sent (passing while they wait for an
  /// order mark to come back).
  bool rescan();
  /// The user's confirmation of the waiting plan.
  bool confirm();
  /// Passes until `done()` holds or `limit` has passed; with a rescan period, rescans at that
  /// pace. Gives whether `done()` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                 std::chrono::milliseconds rescan_period = std::chrono::milliseconds(0));
  /// Sends a ping and passes until its pong: whatever the relay sent before has been handled.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  /// Events of type T taken so far, in order.
  template <class T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& event : events) {
      if (const auto* wanted = std::get_if<T>(&event)) out.push_back(*wanted);
    }
    return out;
  }

  Joined joined;
  FileSync sync;
  std::vector<FileSyncEvent> events;  ///< every event taken so far, in order
  std::uint64_t pongs = 0;

 private:
  /// Queues `messages` and waits until they are sent.
  bool send_all(std::vector<ClientMessage> messages);
  /// Queues `messages` without waiting; gives the number to wait for with wait_sent.
  std::uint64_t queue_sends(std::vector<ClientMessage> messages);
  /// Waits until the first `count` queued messages are sent; false when a send failed.
  bool wait_sent(std::uint64_t count);
  /// Waits until every queued message is sent or dropped, at most `limit`; false when that
  /// didn't happen in time or a send failed.
  bool wait_drained(std::chrono::seconds limit);
  /// Hands out what FileSync has to send now.
  bool send_outgoing();
  /// Hands out everything queued, passing while it waits for order marks to come back.
  bool send_all_outgoing();
  /// Waits up to `wait` for a message, then handles every waiting one and queues the replies;
  /// false once the connection has ended.
  bool take_arrived(std::chrono::milliseconds wait);
  /// Handles one message; what FileSync answers joins `replies`.
  void take(const ServerMessage& message, std::vector<ClientMessage>& replies);

  /// Queued uploads and deletions go out in batches of at most this many messages or bytes
  /// (counting the pieces' data), one batch at a time.
  static constexpr std::size_t max_batch_messages = 64;
  static constexpr std::size_t max_batch_bytes = 2 * 1048576;

  std::shared_ptr<SyncInbox> inbox_ = std::make_shared<SyncInbox>();
  /// Two batches, one being sent while the other is filled; their messages' buffers are reused.
  std::array<std::vector<ClientMessage>, 2> batches_;
  std::shared_ptr<SendQueue> sends_ = std::make_shared<SendQueue>();
  bool failed_ = false;
};

}  // namespace velmora::testing
