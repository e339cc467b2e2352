#include "relay/session.hpp"
#include "async/coro.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>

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
/// channel work while a file change waits for the disk: at most this many messages, and more
/// only while those read ahead came in fewer bytes than read_ahead_bytes.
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

// Messages read and not yet handled, each with the bytes of the frames it came in (none marks
// the end of the reader), and what they add up to.
struct MessagesAhead {
  explicit MessagesAhead(const net::any_io_executor& executor)
      : queue(executor, read_ahead_messages), room(executor, 1) {}

  net::experimental::channel<void(boost::system::error_code, std::optional<ClientMessage>,
                                  std::size_t)>
      queue;
  net::experimental::channel<void(boost::system::error_code)> room;  ///< a message was taken
  std::size_t bytes = 0;
};

net::awaitable<bool> queue_message(MessagesAhead& ahead, std::optional<ClientMessage>& message,
                                   std::size_t& bytes) {
  while (ahead.bytes >= read_ahead_bytes) {
    auto [ec] = co_await ahead.room.async_receive(use_tuple);
    if (ec) co_return false;
  }
  ahead.bytes += bytes;
  auto [ec] = co_await ahead.queue.async_send({}, std::move(message), bytes, use_tuple);
  message.reset();
  bytes = 0;
  co_return !ec;
}

void taken(MessagesAhead& ahead, std::size_t bytes) {
  ahead.bytes -= bytes;
  ahead.room.try_send(boost::system::error_code{});
}

// Reads frames and queues their messages for the handler until the reader ends, then queues
// the end; a read started before the session comes first.
net::awaitable<void> read_messages(PeerSession& session, MessagesAhead& ahead) {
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
  co_await ahead.queue.async_send({}, std::nullopt, 0, use_tuple);
}

// Hands out the queued messages in order until the end; file changes already read behind one
// another go to the file code as one run.
net::awaitable<void> handle_messages(PeerSession& session, MessagesAhead& ahead) {
  std::optional<std::optional<ClientMessage>> next;  // taken from the queue, not yet handled
  std::vector<ClientMessage> run;
  while (true) {
    if (!next) {
      auto [ec, received, bytes] = co_await ahead.queue.async_receive(use_tuple);
      if (ec) co_return;
      taken(ahead, bytes);
      next = std::move(received);
    }
    std::optional<ClientMessage> message = std::move(*next);
    next.reset();
    if (!message) co_return;
    // A peer that was removed keeps its connection only until it has been told; nothing it
    // sends meanwhile reaches the room with the rights it no longer has.
    if (!session.outbox->pending()) continue;
    co_await hold_while_backed_up(session);
    if (!is_file_change(*message)) {
      co_await hand_out(session, std::move(*message));
      continue;
    }
    run.clear();
    std::size_t bytes = file_data_bytes(*message);
    run.push_back(std::move(*message));
    while (bytes < file_run_bytes &&
           ahead.queue.try_receive(
               [&](boost::system::error_code ec, std::optional<ClientMessage> m, std::size_t n) {
                 if (ec) return;
                 taken(ahead, n);
                 next = std::move(m);
               })) {
      if (!next || !*next || !is_file_change(**next)) break;
      bytes += file_data_bytes(**next);
      run.push_back(std::move(**next));
      next.reset();
    }
    co_await change_files(session, run);
  }
}

// Reads and handles the peer's messages, one at a time and in order, until the reader ends.
net::awaitable<void> read_loop(PeerSession& session) {
  MessagesAhead ahead(socket_executor(session.ws));
  co_await (read_messages(session, ahead) && handle_messages(session, ahead));
}

// Serves requested downloads one at a time.
net::awaitable<void> download_loop(PeerSession& session) {
  while (true) {
    if (session.download_requests.empty()) {
      auto [ec] = co_await session.downloads_wake.async_receive(use_tuple);
      if (ec) co_return;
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
  session.downloads_wake.try_send(boost::system::error_code{});
}

net::awaitable<void> run_peer_session(std::shared_ptr<Relay> relay, std::uint16_t peer,
                                      std::shared_ptr<PeerOutbox> outbox, RelaySocket& ws,
                                      SecureChannel& channel,
                                      std::shared_ptr<ReadAhead> first_read) {
  PeerSession session{
      std::move(relay),
      peer,
      std::move(outbox),
      ws,
      channel,
      {},
      {},
      net::experimental::channel<void(boost::system::error_code)>(socket_executor(ws), 1),
      std::move(first_read),
      {},
      next_session_number(),
      std::nullopt};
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
