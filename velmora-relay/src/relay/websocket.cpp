#include "relay/websocket.hpp"
#include "async/coro.hpp"

// The one file that instantiates Beast's WebSocket for the relay.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <tuple>

#include "async/signal.hpp"

namespace velmora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

/// Bytes queued for the socket beyond which `send_queued` waits: a batch may go out while the
/// next is sealed, but a peer that reads slowly holds back its writer rather than our memory.
constexpr std::size_t max_unsent_bytes = 1024 * 1024;

// What a connection has yet to write, with the socket, shared with the write in flight so that
// either may end first. Everything runs on the connection's strand.
struct WriteQueue {
  WriteQueue(net::ip::tcp::socket socket, std::chrono::steady_clock::duration stall_limit)
      : stream(std::move(socket)), stall_limit(stall_limit), stall_timer(stream.get_executor()) {}

  beast::tcp_stream stream;
  const std::chrono::steady_clock::duration stall_limit;
  ChannelBytes pending;  ///< appended, not yet handed to the socket
  ChannelBytes sending;  ///< the write in flight
  std::size_t sent = 0;  ///< of `sending`, bytes the socket took
  bool writing = false;
  boost::system::error_code failed;  ///< the first write error; every later write fails with it
  std::uint64_t appended = 0;        ///< bytes appended since the connection began
  std::uint64_t written = 0;         ///< of them, bytes the socket took
  /// When the socket last took bytes, or the write in flight began.
  std::chrono::steady_clock::time_point last_progress;
  /// Falls due when the write in flight would have stalled for `stall_limit`, if it still has;
  /// armed only while a write may be going, so an ended connection leaves nothing behind.
  net::steady_timer stall_timer;
  bool stall_watched = false;
  /// Moves on whenever the socket takes bytes or the queue fails.
  Signal progress;
};

// Closes the socket at once with a reset: a peer that doesn't read would otherwise keep the
// connection, with what it hasn't taken, in the kernel until it read it all.
void reset_socket(WriteQueue& queue) {
  boost::system::error_code ignored;
  auto& socket = queue.stream.socket();
  socket.set_option(net::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Fails every write from now on with `ec`, and wakes whoever waits on one.
void fail_queue(WriteQueue& queue, boost::system::error_code ec) {
  if (!queue.failed) queue.failed = ec;
  queue.progress.notify();
}

void start_writing(const std::shared_ptr<WriteQueue>& queue);
void write_rest(const std::shared_ptr<WriteQueue>& queue);

// Fails the queue (and resets the connection) once a write has gone `stall_limit` without the
// socket taking a byte: a peer that stopped reading can't keep a write, and whoever waits on
// it, for ever. Looks again at `due`, and from then on while writes go on.
void watch_stalls(const std::shared_ptr<WriteQueue>& queue,
                  std::chrono::steady_clock::time_point due) {
  queue->stall_watched = true;
  queue->stall_timer.expires_at(due);
  queue->stall_timer.async_wait([weak = std::weak_ptr(queue)](boost::system::error_code ec) {
    auto queue = weak.lock();
    if (!queue) return;  // the connection has ended
    queue->stall_watched = false;
    if (ec || queue->failed || !queue->writing) return;
    const auto due = queue->last_progress + queue->stall_limit;
    if (std::chrono::steady_clock::now() < due) {
      watch_stalls(queue, due);
      return;
    }
    fail_queue(*queue, beast::error::timeout);
    reset_socket(*queue);
  });
}

// One write of the socket ended: counts what it took, wakes whoever waits on it, and goes on
// with the rest or with what was appended meanwhile.
void finish_write(const std::shared_ptr<WriteQueue>& queue, boost::system::error_code ec,
                  std::size_t n) {
  queue->written += n;
  queue->sent += n;
  if (n > 0) queue->last_progress = std::chrono::steady_clock::now();
  if (ec) {
    queue->writing = false;
    fail_queue(*queue, ec);
    return;
  }
  queue->progress.notify();
  if (queue->sent < queue->sending.size()) {
    write_rest(queue);
    return;
  }
  queue->writing = false;
  // Like the channel's buffers, a large batch's memory doesn't stay for the small ones.
  if (queue->sending.capacity() > retained_message_bytes) queue->sending = ChannelBytes();
  start_writing(queue);
}

void write_rest(const std::shared_ptr<WriteQueue>& queue) {
  auto rest = net::buffer(queue->sending.data() + queue->sent, queue->sending.size() - queue->sent);
  queue->stream.async_write_some(
      rest, [queue](boost::system::error_code ec, std::size_t n) { finish_write(queue, ec, n); });
}

// Hands everything appended so far to the socket, unless a write is going.
void start_writing(const std::shared_ptr<WriteQueue>& queue) {
  if (queue->writing || queue->pending.empty() || queue->failed) return;
  std::swap(queue->pending, queue->sending);
  queue->pending.clear();
  queue->sent = 0;
  queue->writing = true;
  queue->last_progress = std::chrono::steady_clock::now();
  if (!queue->stall_watched) watch_stalls(queue, queue->last_progress + queue->stall_limit);
  write_rest(queue);
}

// Waits until the socket has taken the queue's bytes up to `mark`: what a write of `n` bytes
// gives its caller. The queue's error when it fails first; a cancelled wait ends at once.
net::awaitable<std::tuple<boost::system::error_code, std::size_t>> wait_written(
    std::shared_ptr<WriteQueue> queue, std::uint64_t mark, std::size_t n) {
  while (true) {
    const auto seen = queue->progress.epoch();
    if (queue->written >= mark) co_return std::tuple(boost::system::error_code(), n);
    if (queue->failed) co_return std::tuple(queue->failed, std::size_t{0});
    if (co_await queue->progress.wait(seen, std::chrono::steady_clock::time_point::max()) ==
        Woken::Cancelled) {
      co_return std::tuple(boost::system::error_code(net::error::operation_aborted),
                           std::size_t{0});
    }
  }
}

// What leads one binary frame of `frame_bytes` from the server: final, not masked.
std::size_t websocket_frame_head(std::size_t frame_bytes, std::uint8_t* at) {
  at[0] = 0x82;
  if (frame_bytes < 126) {
    at[1] = static_cast<std::uint8_t>(frame_bytes);
    return 2;
  }
  at[1] = 126;  // a frame is at most 65535 bytes: its length takes two bytes
  at[2] = static_cast<std::uint8_t>(frame_bytes >> 8);
  at[3] = static_cast<std::uint8_t>(frame_bytes);
  return 4;
}

}  // namespace

/// The stream under the relay's WebSocket. Reads go straight to the socket. Every write, Beast's
/// own (the upgrade's answer, pings, pongs, close frames) and the session's frames alike, goes
/// onto one queue of bytes that one write at a time takes to the socket: nothing interleaves,
/// and a run of messages costs one system call. Beast's writes complete once the socket has
/// taken them, or when they are cancelled (the bytes stay queued). Destroying the stream closes
/// the socket.
class QueuedWriteStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  QueuedWriteStream(net::ip::tcp::socket socket, std::chrono::steady_clock::duration stall_limit)
      : queue_(std::make_shared<WriteQueue>(std::move(socket), stall_limit)) {}
  QueuedWriteStream(QueuedWriteStream&&) = default;
  QueuedWriteStream& operator=(QueuedWriteStream&&) = delete;
  ~QueuedWriteStream() {
    // A write stuck on a peer that doesn't read would keep the socket open.
    if (queue_) queue_->stream.close();
  }

  executor_type get_executor() { return queue_->stream.get_executor(); }
  beast::tcp_stream& next_layer() { return queue_->stream; }
  WriteQueue& queue() { return *queue_; }
  const std::shared_ptr<WriteQueue>& shared_queue() { return queue_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return queue_->stream.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return net::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<WriteQueue> queue, const ConstBufferSequence& buffers) {
          if (queue->failed) {
            net::post(queue->stream.get_executor(),
                      beast::bind_front_handler(std::move(handler), queue->failed, 0));
            return;
          }
          const std::size_t n = net::buffer_size(buffers);
          const std::size_t at = queue->pending.size();
          queue->pending.resize(at + n);
          net::buffer_copy(net::buffer(queue->pending.data() + at, n), buffers);
          queue->appended += n;
          start_writing(queue);
          // The wait keeps the caller's executor and cancellation: Beast's operation, and the
          // race of a session above it, can always end it.
          auto slot = net::get_associated_cancellation_slot(handler);
          auto executor = net::get_associated_executor(handler, queue->stream.get_executor());
          auto done = [handler = std::move(handler)](
                          std::exception_ptr failure,
                          std::tuple<boost::system::error_code, std::size_t> outcome) mutable {
            if (failure) outcome = {net::error::no_memory, 0};
            std::apply(std::move(handler), std::move(outcome));
          };
          net::co_spawn(
              queue->stream.get_executor(), wait_written(queue, queue->appended, n),
              net::bind_cancellation_slot(slot, net::bind_executor(executor, std::move(done))));
        },
        token, queue_, buffers);
  }

 private:
  std::shared_ptr<WriteQueue> queue_;
};

void teardown(beast::role_type role, QueuedWriteStream& stream, boost::system::error_code& ec) {
  beast::teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, QueuedWriteStream& stream, TeardownHandler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

struct RelaySocket {
  RelaySocket(net::ip::tcp::socket socket, std::chrono::steady_clock::duration stall_limit)
      : ws(std::move(socket), stall_limit) {}

  websocket::stream<QueuedWriteStream> ws;
};

namespace {
/// How long the closing handshake may take before the socket is simply dropped.
constexpr auto close_timeout = std::chrono::seconds(5);
/// Largest upgrade request header; Beast's own default, named here because a joiner controls it.
constexpr std::uint32_t max_upgrade_header_bytes = 8192;

net::awaitable<void> read_into(RelaySocket& socket, std::shared_ptr<ReadAhead> read) {
  auto [ec, n] = co_await socket.ws.async_read(read->buffer, use_tuple);
  // From here on only `read` is touched: the WebSocket may be gone.
  read->error = ec;
  read->finished = true;
  read->changed.notify();
}
}  // namespace

std::shared_ptr<RelaySocket> make_relay_socket(net::ip::tcp::socket socket,
                                               std::chrono::steady_clock::duration stall_limit) {
  auto made = std::make_shared<RelaySocket>(std::move(socket), stall_limit);
  made->ws.read_message_max(max_websocket_message_bytes);
  made->ws.binary(true);
  made->ws.auto_fragment(false);  // one frame per message: our messages are already small frames
  return made;
}

net::any_io_executor socket_executor(RelaySocket& socket) {
  return socket.ws.get_executor();
}

net::ip::tcp::socket& tcp_socket(RelaySocket& socket) {
  return beast::get_lowest_layer(socket.ws).socket();
}

void drop_relay_socket(RelaySocket& socket) {
  beast::get_lowest_layer(socket.ws).close();
}

net::awaitable<Result<std::optional<std::string>, std::string>> accept_websocket(
    RelaySocket& socket, std::chrono::steady_clock::duration limit) {
  auto& ws = socket.ws;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  beast::get_lowest_layer(ws).expires_after(limit);
  beast::flat_buffer buffer(max_upgrade_header_bytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(max_upgrade_header_bytes);
  auto [ec, n] = co_await http::async_read(beast::get_lowest_layer(ws), buffer, parser, use_tuple);
  if (!ec && !websocket::is_upgrade(parser.get())) ec = websocket::error::no_connection_upgrade;
  if (!ec) std::tie(ec) = co_await ws.async_accept(parser.get(), use_tuple);
  beast::get_lowest_layer(ws).expires_never();
  if (ec && std::chrono::steady_clock::now() >= deadline) {
    co_return unexpected(std::string("websocket handshake timeout"));
  }
  if (ec) co_return unexpected(ec.message());
  auto tunnel = parser.get().find("cf-connecting-ip");
  if (tunnel == parser.get().end()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(tunnel->value()));
}

void set_socket_limit(RelaySocket& socket,
                      std::optional<std::chrono::steady_clock::duration> limit) {
  if (limit) {
    beast::get_lowest_layer(socket.ws).expires_after(*limit);
  } else {
    beast::get_lowest_layer(socket.ws).expires_never();
  }
}

net::awaitable<boost::system::error_code> read_websocket(RelaySocket& socket,
                                                         beast::flat_buffer& buffer) {
  auto [ec, n] = co_await socket.ws.async_read(buffer, use_tuple);
  co_return ec;
}

bool got_text(const RelaySocket& socket) {
  return socket.ws.got_text();
}

net::awaitable<boost::system::error_code> write_websocket(RelaySocket& socket, ByteSpan bytes) {
  auto [ec, n] = co_await socket.ws.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return ec;
}

Result<void, NoiseError> queue_sealed(RelaySocket& socket, SecureChannel& channel,
                                      ByteSpan message) {
  WriteQueue& queue = socket.ws.next_layer().queue();
  const std::size_t before = queue.pending.size();
  auto sealed = seal_message_append(channel, message, queue.pending, websocket_frame_head);
  if (sealed) queue.appended += queue.pending.size() - before;
  return sealed;
}

net::awaitable<boost::system::error_code> send_queued(RelaySocket& socket) {
  const auto& queue = socket.ws.next_layer().shared_queue();
  start_writing(queue);
  while (true) {
    const auto seen = queue->progress.epoch();
    if (queue->failed || queue->appended - queue->written <= max_unsent_bytes) break;
    if (co_await queue->progress.wait(seen, std::chrono::steady_clock::time_point::max()) ==
        Woken::Cancelled) {
      co_return net::error::operation_aborted;
    }
  }
  co_return queue->failed;
}

std::size_t unsent_bytes(RelaySocket& socket) {
  const WriteQueue& queue = socket.ws.next_layer().queue();
  return static_cast<std::size_t>(queue.appended - queue.written);
}

void drop_connection(RelaySocket& socket) {
  WriteQueue& queue = socket.ws.next_layer().queue();
  fail_queue(queue, net::error::connection_reset);
  reset_socket(queue);
}

net::awaitable<boost::system::error_code> ping_websocket(RelaySocket& socket) {
  auto [ec] = co_await socket.ws.async_ping({}, use_tuple);
  co_return ec;
}

std::shared_ptr<ReadAhead> start_read_ahead(RelaySocket& socket, bool watch_control_frames) {
  auto& ws = socket.ws;
  auto read = std::make_shared<ReadAhead>();
  // Installed before the read starts: a frame already buffered may be handled at once.
  if (watch_control_frames) {
    ws.control_callback([read](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) return;
      read->control = true;
      read->changed.notify();
    });
  }
  net::co_spawn(ws.get_executor(), read_into(socket, read), net::detached);
  return read;
}

void stop_watching_control_frames(RelaySocket& socket) {
  socket.ws.control_callback();
}

net::awaitable<void> read_ahead_finished(ReadAhead& read) {
  while (true) {
    const auto seen = read.changed.epoch();
    if (read.finished) co_return;
    if (co_await read.changed.wait(seen, std::chrono::steady_clock::time_point::max()) ==
        Woken::Cancelled) {
      co_return;
    }
  }
}

net::awaitable<Result<void, std::string>> send_sealed(RelaySocket& ws, SecureChannel& channel,
                                                      ByteSpan message) {
  auto frames = seal_message(channel, message);
  if (!frames) co_return unexpected(describe(frames.error()));
  Result<void, std::string> outcome;
  for (const auto& frame : *frames) {
    const auto ec = co_await write_websocket(ws, frame);
    if (ec && outcome) outcome = unexpected(ec.message());
  }
  co_return outcome;
}

namespace {

net::awaitable<void> close_with(RelaySocket& socket, websocket::close_reason reason) {
  // A joiner that never answers our close frame, or never takes it, mustn't keep the
  // connection for ever; the connection ends either way.
  auto close = [&]() -> net::awaitable<void> {
    (void)co_await socket.ws.async_close(reason, use_tuple);
  };
  (void)co_await within(close_timeout, close());
}

}  // namespace

net::awaitable<void> close_websocket(RelaySocket& socket) {
  co_await close_with(socket, websocket::close_code::none);
}

net::awaitable<void> close_websocket(RelaySocket& socket, std::string_view try_later) {
  co_await close_with(socket, {websocket::close_code::try_again_later, try_later});
}

net::awaitable<std::string> send_denied(RelaySocket& ws, SecureChannel& channel,
                                        std::string reason) {
  const auto bytes = encode_server_message(server::Denied{reason});
  co_await send_sealed(ws, channel, bytes);
  co_await close_websocket(ws);
  co_return reason;
}

std::string endpoint_text(const net::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace velmora
