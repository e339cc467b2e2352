#include "relay/websocket.hpp"
#include "async/coro.hpp"

// The one file that instantiates Beast's WebSocket for the relay.

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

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
// either may end first.
struct WriteQueue {
  explicit WriteQueue(net::ip::tcp::socket socket)
      : stream(std::move(socket)),
        beast_written(stream.get_executor()),
        progress(stream.get_executor(), 1) {}

  beast::tcp_stream stream;
  ChannelBytes pending;  ///< appended, not yet handed to the socket
  ChannelBytes sending;  ///< the write in flight
  bool writing = false;
  boost::system::error_code failed;  ///< the first write error; every later write fails with it
  std::uint64_t appended = 0;        ///< bytes appended since the connection began
  std::uint64_t written = 0;         ///< of them, bytes the socket took
  /// Beast's own write in progress: done once `written` reaches this.
  std::optional<std::uint64_t> beast_mark;
  /// Completes Beast's write; nobody else waits on it.
  net::experimental::channel<void(boost::system::error_code)> beast_written;
  /// A write finished; wakes a `send_queued` that waits for room.
  net::experimental::channel<void(boost::system::error_code)> progress;
};

void start_writing(const std::shared_ptr<WriteQueue>& queue);

// One write finished: counts it, wakes whoever waits on it, and starts the next.
void finish_write(const std::shared_ptr<WriteQueue>& queue, boost::system::error_code ec,
                  std::size_t n) {
  queue->writing = false;
  queue->written += n;
  if (ec && !queue->failed) queue->failed = ec;
  if (queue->beast_mark && (queue->failed || queue->written >= *queue->beast_mark)) {
    queue->beast_mark.reset();
    queue->beast_written.try_send(queue->failed);
  }
  queue->progress.try_send(boost::system::error_code{});
  // Like the channel's buffers, a large batch's memory doesn't stay for the small ones.
  if (queue->sending.capacity() > retained_message_bytes) queue->sending = ChannelBytes();
  start_writing(queue);
}

// Hands everything appended so far to the socket in one write, unless a write is going.
void start_writing(const std::shared_ptr<WriteQueue>& queue) {
  if (queue->writing || queue->pending.empty() || queue->failed) return;
  std::swap(queue->pending, queue->sending);
  queue->pending.clear();
  queue->writing = true;
  net::async_write(
      queue->stream, net::buffer(queue->sending.data(), queue->sending.size()),
      [queue](boost::system::error_code ec, std::size_t n) { finish_write(queue, ec, n); });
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
/// taken them. Destroying the stream closes the socket.
class QueuedWriteStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit QueuedWriteStream(net::ip::tcp::socket socket)
      : queue_(std::make_shared<WriteQueue>(std::move(socket))) {}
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
          queue->beast_mark = queue->appended;
          start_writing(queue);
          queue->beast_written.async_receive(
              [handler = std::move(handler), n](boost::system::error_code ec) mutable {
                std::move(handler)(ec, ec ? 0 : n);
              });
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
  explicit RelaySocket(net::ip::tcp::socket socket) : ws(std::move(socket)) {}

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
  read->wake.try_send(boost::system::error_code{});
}
}  // namespace

std::shared_ptr<RelaySocket> make_relay_socket(net::ip::tcp::socket socket) {
  auto made = std::make_shared<RelaySocket>(std::move(socket));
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
  while (!queue->failed && queue->appended - queue->written > max_unsent_bytes) {
    auto [ec] = co_await queue->progress.async_receive(use_tuple);
    if (ec) co_return ec;  // cancelled
  }
  co_return queue->failed;
}

std::size_t unsent_bytes(RelaySocket& socket) {
  const WriteQueue& queue = socket.ws.next_layer().queue();
  return static_cast<std::size_t>(queue.appended - queue.written);
}

void drop_connection(RelaySocket& socket) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket.ws).socket().close(ignored);
}

net::awaitable<boost::system::error_code> ping_websocket(RelaySocket& socket) {
  auto [ec] = co_await socket.ws.async_ping({}, use_tuple);
  co_return ec;
}

std::shared_ptr<ReadAhead> start_read_ahead(RelaySocket& socket, bool watch_control_frames) {
  auto& ws = socket.ws;
  auto read = std::make_shared<ReadAhead>(ws.get_executor());
  // Installed before the read starts: a frame already buffered may be handled at once.
  if (watch_control_frames) {
    ws.control_callback([read](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) return;
      read->control = true;
      read->wake.try_send(boost::system::error_code{});
    });
  }
  net::co_spawn(ws.get_executor(), read_into(socket, read), net::detached);
  return read;
}

void stop_watching_control_frames(RelaySocket& socket) {
  socket.ws.control_callback();
}

net::awaitable<void> read_ahead_finished(ReadAhead& read) {
  while (!read.finished) {
    auto [ec] = co_await read.wake.async_receive(use_tuple);
    if (ec) co_return;  // cancelled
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

net::awaitable<void> close_websocket(RelaySocket& socket) {
  // A joiner that never answers our close frame mustn't keep the connection for ever.
  beast::get_lowest_layer(socket.ws).expires_after(close_timeout);
  auto [ec] = co_await socket.ws.async_close(websocket::close_code::none, use_tuple);
  (void)ec;  // the connection ends either way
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
