/*
 * Test client that runs file sync over a joined connection. A reader coroutine on the receiver's
 * executor fills a shared inbox and pauses while too many messages wait. The owning thread takes
 * them in `take_arrived`, passes file messages to the sync state and queues its replies. Queued
 * sends go out through one drain coroutine at a time, and `sent`/`queued` counters let callers
 * wait for a given message. Uploads bypass that queue in two alternating batches, one in flight
 * while the other is filled. Send failures and timeouts set `failed_`, and nothing here clears it.
 */
#include "file_sync_client.hpp"
#include "async/coro.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <iterator>
#include <utility>

namespace velmora::testing {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long a send may take before the client counts the connection as stuck.
constexpr auto send_limit = 60s;

// Receives until the connection ends, waiting while the file thread is behind; each message is
// received into one the file thread gave back, when there is one.
net::awaitable<void> read_into(ClientReceiver receiver, std::shared_ptr<SyncInbox> inbox) {
  // Polling timer for backpressure: the reader waits in 200 µs steps while the inbox holds
  // `max_waiting` messages or more.
  net::steady_timer pause(co_await net::this_coro::executor);
  while (true) {
    ServerMessage message;
    while (true) {
      {
        std::lock_guard lock(inbox->mutex);
        if (inbox->messages.size() < inbox->max_waiting) {
          // A spare message handed back by `take_arrived` is reused, so a large file piece is
          // received into a buffer that is already allocated.
          if (!inbox->spare.empty()) {
            message = std::move(inbox->spare.back());
            inbox->spare.pop_back();
          }
          break;
        }
      }
      pause.expires_after(200us);
      co_await pause.async_wait(use_tuple);
    }
    auto received = co_await receive_message_into(receiver, message);
    std::lock_guard lock(inbox->mutex);
    // Setting both flags makes `take_arrived` report the end and releases the destructor's wait
    // for the reader.
    if (!received) {
      inbox->ended = true;
      inbox->reader_done = true;
      inbox->arrived.notify_all();
      co_return;
    }
    inbox->messages.push_back(std::move(message));
    inbox->arrived.notify_all();
  }
}

// Sends the queued messages in order until none is left or a send fails.
net::awaitable<void> drain(ClientSender sender, std::shared_ptr<SendQueue> queue) {
  while (true) {
    ClientMessage message;
    {
      std::lock_guard lock(queue->mutex);
      // After a failure, the messages still waiting are dropped. Clearing `draining` lets the next
      // `queue_sends` spawn a new drain and wakes `wait_drained`.
      if (queue->waiting.empty() || queue->failed) {
        queue->waiting.clear();
        queue->draining = false;
        queue->changed.notify_all();
        co_return;
      }
      message = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    // Only one drain runs at a time (guarded by `draining`), so messages go out in queue order.
    const bool sent = bool(co_await send_message(sender, message));
    std::lock_guard lock(queue->mutex);
    if (sent) {
      // `sent` counts every message sent so far; `wait_sent` compares it with a total returned by
      // `queue_sends`.
      ++queue->sent;
    } else {
      queue->failed = true;
    }
    queue->changed.notify_all();
  }
}

// `batch` is read by pointer, so its buffer must stay untouched until this coroutine's future is
// ready. The first failed send ends the batch.
net::awaitable<bool> send_batch(ClientSender& sender, const std::vector<ClientMessage>* batch,
                                std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto sent = co_await send_message(sender, (*batch)[i]);
    if (!sent) co_return false;
  }
  co_return true;
}

// A batch's messages keep their buffers for the next batch, except where a large piece would
// keep much memory in a slot that small pieces then use.
void trim_batch(std::vector<ClientMessage>& batch) {
  // The first two slots always keep their buffers. Example: in a five-message batch, slot 3
  // holding 1 MiB capacity is freed, while slot 0 keeps its 1 MiB.
  constexpr std::size_t kept_slots = 2, kept_bytes = 65536;
  for (std::size_t i = kept_slots; i < batch.size(); ++i) {
    auto* piece = std::get_if<client::PutFile>(&batch[i]);
    if (piece && piece->data.capacity() > kept_bytes) piece->data = Bytes();
  }
}

net::awaitable<void> close_quietly(ClientSender sender) {
  co_await close_connection(sender);
}

bool is_file_message(const ServerMessage& message) {
  return std::holds_alternative<server::FilesList>(message) ||
         std::holds_alternative<server::FilesOff>(message) ||
         std::holds_alternative<server::FileData>(message) ||
         std::holds_alternative<server::FileGone>(message) ||
         std::holds_alternative<server::FileChanged>(message) ||
         std::holds_alternative<server::FileRefused>(message);
}

}  // namespace

FileSyncClient::FileSyncClient(Joined joined_connection, std::filesystem::path root,
                               std::shared_ptr<OpenPaths> open_paths)
    : joined(std::move(joined_connection)),
      sync(filesync_new(std::move(root), std::move(open_paths))) {
  for (const auto& peer : joined.roster) {
    // The client's own entry in the roster decides whether sync runs in viewer mode.
    if (peer.id == joined.you) filesync_set_viewer(sync, peer.role == Role::Viewer);
  }
  // The inbox is shared with the reader, so it stays alive if the reader outlives this object.
  net::co_spawn(joined.receiver.executor(), read_into(joined.receiver, inbox_), net::detached);
}

FileSyncClient::~FileSyncClient() {
  // The close waits for the queued messages: a close beside a send would break the stream.
  (void)wait_drained(5s);
  // The close runs detached; the destructor then waits up to 5 s for the reader to see the
  // connection end.
  net::co_spawn(joined.sender.executor(), close_quietly(joined.sender), net::detached);
  std::unique_lock lock(inbox_->mutex);
  inbox_->arrived.wait_for(lock, 5s, [&] { return inbox_->reader_done; });
}

std::uint64_t FileSyncClient::queue_sends(std::vector<ClientMessage> messages) {
  std::lock_guard lock(sends_->mutex);
  if (sends_->failed) failed_ = true;
  // Returns the running total to wait for. Example: with 3 already queued, queuing 2 returns 5,
  // and `wait_sent(5)` waits until `sent` reaches 5.
  if (messages.empty() || sends_->failed) return sends_->queued;
  for (auto& message : messages) sends_->waiting.push_back(std::move(message));
  sends_->queued += messages.size();
  if (!sends_->draining) {
    sends_->draining = true;
    net::co_spawn(joined.sender.executor(), drain(joined.sender, sends_), net::detached);
  }
  return sends_->queued;
}

bool FileSyncClient::wait_sent(std::uint64_t count) {
  std::unique_lock lock(sends_->mutex);
  const bool done = sends_->changed.wait_for(
      lock, send_limit, [&] { return sends_->sent >= count || sends_->failed; });
  // A timeout also counts as failure, so every later wait and send reports false.
  if (!done || sends_->failed) failed_ = true;
  return !failed_;
}

bool FileSyncClient::wait_drained(std::chrono::seconds limit) {
  std::unique_lock lock(sends_->mutex);
  const bool idle = sends_->changed.wait_for(lock, limit, [&] { return !sends_->draining; });
  // Unlike `wait_sent`, a timeout here doesn't set `failed_`.
  return idle && !sends_->failed;
}

bool FileSyncClient::send_all(std::vector<ClientMessage> messages) {
  return wait_sent(queue_sends(std::move(messages)));
}

bool FileSyncClient::send_outgoing() {
  // One batch goes out while the next is read from the disk: the reads and the network overlap,
  // and a batch costs one hop to the connection instead of one per piece.
  std::future<bool> in_flight;
  auto wait_in_flight = [&] {
    if (!in_flight.valid()) return;
    if (in_flight.wait_for(send_limit) != std::future_status::ready || !in_flight.get()) {
      failed_ = true;
    }
  };
  std::size_t filling = 0;
  bool first = true;
  while (!failed_) {
    auto& batch = batches_[filling];
    std::size_t count = 0, bytes = 0;
    // The last piece can take `bytes` past `max_batch_bytes`. Slots past `count` keep their old
    // contents and are not sent.
    while (count < max_batch_messages && bytes < max_batch_bytes) {
      if (batch.size() == count) batch.emplace_back();
      if (!filesync_next_send(sync, batch[count])) break;
      bytes += file_data_bytes(batch[count]);
      ++count;
    }
    // At most one batch is in flight; the buffer being filled is never the one being sent.
    wait_in_flight();
    if (count == 0 || failed_) break;
    // The uploads go out after everything queued before them.
    if (std::exchange(first, false) && !wait_drained(send_limit)) {
      failed_ = true;
      break;
    }
    // The other buffer was sent and waited for, and it is the next one to be filled.
    trim_batch(batches_[1 - filling]);
    in_flight = net::co_spawn(joined.sender.executor(), send_batch(joined.sender, &batch, count),
                              net::use_future);
    filling = 1 - filling;
  }
  wait_in_flight();
  auto taken = take_file_events(sync);
  events.insert(events.end(), taken.begin(), taken.end());
  return !failed_;
}

bool FileSyncClient::send_all_outgoing() {
  // Changes waiting behind an order mark go once its pong is back.
  const auto deadline = std::chrono::steady_clock::now() + send_limit;
  // Between rounds, up to 10 ms of arrivals are handled so pongs of order marks can release
  // waiting changes. Returns false at the deadline or when the connection has ended.
  while (send_outgoing() && (!sync.outgoing.empty() || sync.uploading)) {
    if (std::chrono::steady_clock::now() >= deadline || !take_arrived(10ms)) return false;
  }
  return !failed_;
}

bool FileSyncClient::start() {
  return send_all({client::ListFiles{}});
}

void FileSyncClient::take(const ServerMessage& message, std::vector<ClientMessage>& replies) {
  if (const auto* pong = std::get_if<server::Pong>(&message)) {
    // Plain pongs only feed `settle`'s counter; order-mark pongs go to the sync state.
    if (!is_order_mark(pong->t)) {
      ++pongs;
      return;
    }
  } else if (const auto* updated = std::get_if<server::PeerUpdated>(&message)) {
    if (updated->peer.id == joined.you) {
      filesync_set_viewer(sync, updated->peer.role == Role::Viewer);
    }
    return;
  } else if (!is_file_message(message)) {
    return;
  }
  auto answer = filesync_handle_message(sync, message);
  std::move(answer.begin(), answer.end(), std::back_inserter(replies));
}

bool FileSyncClient::pass(std::chrono::milliseconds wait) {
  const bool open = take_arrived(wait);
  send_outgoing();
  return open && !failed_;
}

bool FileSyncClient::take_arrived(std::chrono::milliseconds wait) {
  std::deque<ServerMessage> batch;
  bool ended = false;
  {
    std::unique_lock lock(inbox_->mutex);
    // Waits up to `wait` for any message or the end, then takes everything waiting at once.
    inbox_->arrived.wait_for(lock, wait,
                             [&] { return !inbox_->messages.empty() || inbox_->ended; });
    batch.swap(inbox_->messages);
    ended = inbox_->ended;
  }
  // The replies go out while the next messages are handled.
  std::vector<ClientMessage> replies;
  for (const auto& message : batch) take(message, replies);
  // The replies are queued without waiting, so they go out while the next messages are handled.
  queue_sends(std::move(replies));
  {
    // Pieces go back to the reader; the other messages are small.
    std::lock_guard lock(inbox_->mutex);
    for (auto& message : batch) {
      if (std::holds_alternative<server::FileData>(message) &&
          inbox_->spare.size() <= inbox_->max_waiting) {
        inbox_->spare.push_back(std::move(message));
      }
    }
  }
  // Messages taken in this call are still handled even when it reports that the connection ended.
  return !ended;
}

bool FileSyncClient::rescan() {
  queue_sends(filesync_scan_and_send(sync));
  return send_all_outgoing();
}

bool FileSyncClient::confirm() {
  // `send_all`'s result is ignored here; a failure sets `failed_`, which `send_outgoing` checks.
  send_all(filesync_confirm(sync));
  return send_outgoing();
}

bool FileSyncClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                               std::chrono::milliseconds rescan_period) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto next_rescan = std::chrono::steady_clock::now() + rescan_period;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A zero `rescan_period` disables rescans; a rescan replaces one pass in that iteration.
    if (rescan_period.count() > 0 && now >= next_rescan) {
      rescan();
      next_rescan = now + rescan_period;
      continue;
    }
    // A closed connection counts as failure only when the condition still isn't met.
    if (!pass(10ms) && !done()) return false;
  }
  return true;
}

bool FileSyncClient::settle(std::chrono::milliseconds limit) {
  const std::uint64_t before = pongs;
  // Any plain pong arriving after this point satisfies the wait, not only the one answering this
  // ping.
  if (!send_all({client::Ping{before + 1}})) return false;
  return run_until([&] { return pongs > before; }, limit);
}

}  // namespace velmora::testing
