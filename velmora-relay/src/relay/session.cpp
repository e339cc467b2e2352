#include "relay/session.hpp"
#include "async/coro.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

#include "async/channel.hpp"
#include "async/signal.hpp"
#include "relay/peer_hooks.hpp"
#include "relay/room_messages.hpp"

namespace velmora {

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace net::experimental::awaitable_operators;

namespace {

/// Most bytes of messages that one write takes from the outbox; a larger message goes alone.
constexpr std::size_t max_batch_bytes = 256 * 1024;

/// How a writer ended.
enum class WriterEnd { Dropped, Finished, Failed };

// Drains the outbox, the messages waiting at each turn sealed and written together. Its goodbye
// is up to the caller.
net::awaitable<WriterEnd> write_loop(PeerSession& session) {
  std::vector<EncodedMessage> batch;
  while (true) {
    const Popped::Kind popped = session.outbox->pop_batch(max_batch_bytes, batch);
    if (popped == Popped::End) {
      co_return session.outbox->closed() ? WriterEnd::Dropped : WriterEnd::Finished;
    }
    if (popped == Popped::Nothing) {
      co_await session.outbox->wait();
      continue;
    }
    bool sealed = true;
    for (const auto& message : batch) {
      sealed = sealed && queue_sealed(session.ws, session.channel, *message);
    }
    batch.clear();  // the bytes are sealed; the outbox's copies go now
    if (!sealed) co_return WriterEnd::Failed;
    if (co_await send_queued(session.ws)) co_return WriterEnd::Failed;
  }
}

// Pings the peer once every ping interval, after whatever the writer queued before it, so that
// a write is tried at least that often; ends when a ping can't be sent.
net::awaitable<void> ping_loop(PeerSession& session) {
  const auto interval = session.relay->settings().ping_interval;
  net::steady_timer timer(socket_executor(session.ws));
  auto next_ping = std::chrono::steady_clock::now() + interval;
  while (true) {
    timer.expires_at(next_ping);
    co_await timer.async_wait(use_tuple);
    next_ping += interval;
    if (co_await ping_websocket(session.ws)) co_return;
  }
}

// While the room's outboxes are backed up, a sender that sent at least its share waits for them
// to catch up before its message reaches the room: the fastest senders slow down instead of
// every outbox overflowing at once. Then counts the message for the senders' shares.
net::awaitable<void> hold_while_backed_up(PeerSession& session) {
  Relay& relay = *session.relay;
  Backlog& backlog = *relay.backlog();
  const auto until = std::chrono::steady_clock::now() + relay.settings().sender_hold;
  bool woken = false;
  while (true) {
    const auto seen = backlog.eased().epoch();
    const auto now = std::chrono::steady_clock::now();
    if (!relay.backed_up(now, woken) || !backlog.is_fast(session.tally, now)) break;
    const Backlog::Holding holding(backlog);
    if (co_await backlog.eased().wait(seen, until) != Woken::Changed) break;
    woken = true;
  }
  backlog.count_message(session.tally, std::chrono::steady_clock::now());
}

// Hands one decoded message to files, documents, admin actions, then the room.
net::awaitable<void> hand_out(PeerSession& session, ClientMessage message) {
  auto rest = co_await handle_file_message(session, std::move(message));
  if (!rest) co_return;
  rest = co_await handle_document_message(session, std::move(*rest));
  if (!rest) co_return;
  rest = handle_admin_message(*session.relay, session.peer, std::move(*rest));
  if (!rest) co_return;
  session.relay->apply(
      [&](Room& room) { return dispatch_peer_message(room, session.peer, std::move(*rest)); });
}

/// Messages are read ahead of the one being handled, so that the network and the secure
/// channel work while a file change waits for the disk: at most this many messages and this
/// many bytes (a larger message waits until it is the only one).
constexpr std::size_t read_ahead_messages = 64;
constexpr std::size_t read_ahead_bytes = 2 * 1048576;
/// File changes that arrived one after the other share a trip to the blocking pool while they
/// add up to less than this many bytes of upload data.
constexpr std::size_t file_run_bytes = 1048576;

enum class Read { End, Nothing, Message };

// Opens and decodes one read frame into `out`. End at the end of the stream, a close, an
// oversized message or any other error, a bad frame or message, or the peer's leaving.
Read open_message(PeerSession& session, boost::system::error_code ec,
                  const beast::flat_buffer& buffer, std::optional<ClientMessage>& out) {
  if (ec) return Read::End;
  if (got_text(session.ws)) return Read::Nothing;
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  auto opened = open_frame_view(session.channel, ByteSpan(data, buffer.size()));
  if (!opened) return Read::End;
  if (!opened->has_value()) return Read::Nothing;
  auto message = decode_client_message(**opened);
  if (!message) return Read::End;
  if (std::holds_alternative<client::Leave>(*message)) return Read::End;
  out = std::move(*message);
  return Read::Message;
}

// A message read and not yet handled, with the bytes of the frames it came in.
struct MessageAhead {
  ClientMessage message;
  std::size_t bytes = 0;
};

// Messages read ahead, counted by their bytes and each as at least its share of the bound, so
// that both the count and the bytes stay within it; the reader's end closes it.
using MessagesAhead = ChannelReceiver<MessageAhead>;

MessagesAhead make_messages_ahead() {
  return MessagesAhead(read_ahead_bytes, nullptr, [](const MessageAhead& ahead) {
    return std::max(ahead.bytes, read_ahead_bytes / read_ahead_messages);
  });
}

// Queues the message read, waiting for room, and starts the next one's count; false when the
// handler has gone.
net::awaitable<bool> queue_message(const ChannelSender<MessageAhead>& ahead,
                                   std::optional<ClientMessage>& message, std::size_t& bytes) {
  MessageAhead item{std::move(*message), std::exchange(bytes, 0)};
  message.reset();
  co_return co_await ahead.send(item);
}

// Reads frames and queues their messages for the handler until the reader ends, whose end
// closes the queue; a read started before the session comes first.
net::awaitable<void> read_messages(PeerSession& session, ChannelSender<MessageAhead> ahead) {
  std::optional<ClientMessage> message;
  std::size_t bytes = 0;  // of the frames of the message being read
  Read read = Read::Nothing;
  if (auto first = std::move(session.first_read)) {
    co_await read_ahead_finished(*first);
    bytes = first->buffer.size();
    read =
        first->finished ? open_message(session, first->error, first->buffer, message) : Read::End;
    if (read == Read::Message && !co_await queue_message(ahead, message, bytes)) co_return;
  }
  beast::flat_buffer buffer;
  while (read != Read::End) {
    buffer.clear();
    const auto ec = co_await read_websocket(session.ws, buffer);
    bytes += buffer.size();
    read = open_message(session, ec, buffer, message);
    if (read == Read::Message && !co_await queue_message(ahead, message, bytes)) co_return;
  }
}

// Hands out the queued messages in order until the end; file changes already read behind one
// another go to the file code as one run.
net::awaitable<void> handle_messages(PeerSession& session, MessagesAhead& ahead) {
  std::optional<MessageAhead> next;  // taken from the queue, not yet handled
  std::vector<ClientMessage> run;
  while (true) {
    if (!next && co_await ahead.receive(SteadyClock::time_point::max(), next) != Received::Item) {
      co_return;  // the reader has ended
    }
    ClientMessage message = std::move(next->message);
    next.reset();
    // A peer that was removed keeps its connection only until it has been told; nothing it
    // sends meanwhile reaches the room with the rights it no longer has.
    if (!session.outbox->pending()) continue;
    co_await hold_while_backed_up(session);
    if (!is_file_change(message)) {
      co_await hand_out(session, std::move(message));
      continue;
    }
    run.clear();
    std::size_t bytes = file_data_bytes(message);
    run.push_back(std::move(message));
    while (bytes < file_run_bytes && (next = ahead.try_receive())) {
      if (!is_file_change(next->message)) break;
      bytes += file_data_bytes(next->message);
      run.push_back(std::move(next->message));
      next.reset();
    }
    co_await change_files(session, run);
  }
}

// Reads and handles the peer's messages, one at a time and in order, until the reader ends.
net::awaitable<void> read_loop(PeerSession& session) {
  MessagesAhead ahead = make_messages_ahead();
  co_await (read_messages(session, ahead.sender()) && handle_messages(session, ahead));
}

// Serves requested downloads one at a time.
net::awaitable<void> download_loop(PeerSession& session) {
  while (true) {
    const auto seen = session.downloads_queued.epoch();
    if (session.download_requests.empty()) {
      if (co_await session.downloads_queued.wait(seen, SteadyClock::time_point::max()) ==
          Woken::Cancelled) {
        co_return;
      }
      continue;
    }
    if (!co_await serve_downloads(session)) co_return;
  }
}

}  // namespace

std::uint64_t next_session_number() {
  static std::atomic<std::uint64_t> sessions{0};
  return ++sessions;
}

void queue_download(PeerSession& session, std::string path) {
  session.download_requests.push_back(std::move(path));
  session.downloads_queued.notify();
}

net::awaitable<void> run_peer_session(std::shared_ptr<Relay> relay, std::uint16_t peer,
                                      std::shared_ptr<PeerOutbox> outbox, RelaySocket& ws,
                                      SecureChannel& channel,
                                      std::shared_ptr<ReadAhead> first_read) {
  PeerSession session{.relay = std::move(relay),
                      .peer = peer,
                      .outbox = std::move(outbox),
                      .ws = ws,
                      .channel = channel,
                      .first_read = std::move(first_read),
                      .number = next_session_number()};
  take_file_order(session);
  // The first of the writer, the pings, the reader and the download sender to finish ends the
  // session; the others are cancelled. A closed outbox ends it too, even while the writer waits
  // on a peer that has stopped reading.
  auto ended = co_await (write_loop(session) || ping_loop(session) || read_loop(session) ||
                         download_loop(session) || session.outbox->wait_closed());
  // A peer the room dropped, or one the writer let go, gets a close frame at once: after what
  // the socket already has, unless that is stuck on a peer that doesn't read.
  const bool dropped =
      ended.index() == 4 || (ended.index() == 0 && std::get<0>(ended) == WriterEnd::Dropped);
  if (dropped && unsent_bytes(ws) > 0) {
    drop_connection(ws);
  } else if (dropped || ended.index() <= 1) {
    co_await close_websocket(ws);
  }
}

}  // namespace velmora
