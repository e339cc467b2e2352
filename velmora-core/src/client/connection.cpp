#include "client/connection.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "client/ws_url.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/join_proof.hpp"
#include "proto/hello.hpp"

namespace velmora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/// The WebSocket layer's usual message limit; the relay never sends a unit over 65,535 bytes.
constexpr std::size_t max_client_message_bytes = 64 * 1024 * 1024;

template <class WebSocket>
net::awaitable<Result<void, ClientError>> send_frames(
    WebSocket& ws, const std::vector<std::vector<std::uint8_t>>& frames, std::uint64_t* bytes) {
  for (const auto& frame : frames) {
    auto [ec, n] = co_await ws.async_write(net::buffer(frame), use_tuple);
    if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
    if (bytes) *bytes += frame.size();
  }
  co_return Result<void, ClientError>();
}

// Sends a handshake message, as it is, in one binary message.
template <class WebSocket>
net::awaitable<Result<void, ClientError>> send_raw(WebSocket& ws,
                                                   const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> frames;
  frames.push_back(bytes);
  co_return co_await send_frames(ws, frames, nullptr);
}

// Runs the Noise handshake with the hellos; gives the channel and the session name.
template <class WebSocket>
net::awaitable<Result<std::pair<SecureChannel, std::string>, ClientError>> handshake(
    WebSocket& ws, const JoinRequest& request) {
  HandshakeState state = noise_initiator(request.host_key);
  auto first = write_message(state, encode_client_hello({PROTOCOL_VERSION, request.client}));
  if (!first) co_return unexpected(ClientError::encryption(describe(first.error())));
  if (auto sent = co_await send_raw(ws, *first); !sent) co_return unexpected(sent.error());

  auto answer = co_await recv_binary_message(ws);
  if (!answer) co_return unexpected(answer.error());
  auto payload = read_message(state, *answer);
  if (!payload) co_return unexpected(ClientError::encryption(describe(payload.error())));
  auto hello = decode_server_hello(*payload);
  if (!hello) co_return unexpected(ClientError::bad_message(hello.error()));
  if (!hello->ok) co_return unexpected(ClientError::refused(hello->reason));

  auto transport = into_transport(std::move(state));
  if (!transport) co_return unexpected(ClientError::encryption(describe(transport.error())));
  co_return std::pair{make_secure_channel(std::move(*transport)), hello->session};
}

// Waits for the relay's decision on the Join until the deadline.
template <class WebSocket>
net::awaitable<Result<server::Welcome, ClientError>> await_decision(WebSocket& ws,
                                                                    SecureChannel& channel,
                                                                    const JoinRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.decision_timeout;
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_at(deadline);
  while (true) {
    auto frame = co_await recv_binary_message(ws);
    if (!frame && std::chrono::steady_clock::now() >= deadline) {
      co_return unexpected(ClientError::refused("the host didn't answer in time"));
    }
    if (!frame) co_return unexpected(frame.error());
    auto opened = open_frame(channel, *frame);
    if (!opened) co_return unexpected(ClientError::encryption(describe(opened.error())));
    if (!opened->has_value()) continue;
    auto message = decode_server_message(**opened);
    if (!message) co_return unexpected(ClientError::bad_message(message.error()));
    if (auto* welcome = std::get_if<server::Welcome>(&*message)) {
      lowest.expires_never();
      co_return std::move(*welcome);
    }
    if (auto* denied = std::get_if<server::Denied>(&*message)) {
      co_return unexpected(ClientError::refused(denied->reason));
    }
    if (auto* pending = std::get_if<server::Pending>(&*message)) {
      if (request.on_pending) request.on_pending(pending->message);
      continue;
    }
    co_return unexpected(
        ClientError::refused("unexpected reply " + debug_server_message(*message)));
  }
}

// Signs in over an open WebSocket.
template <class WebSocket>
net::awaitable<Result<Joined, ClientError>> sign_in(std::shared_ptr<ClientConnection> connection,
                                                    WebSocket& ws, const JoinRequest& request) {
  auto shaken = co_await handshake(ws, request);
  if (!shaken) co_return unexpected(shaken.error());
  connection->channel = std::move(shaken->first);
  SecureChannel& channel = connection->channel;

  client::Join join;
  if (request.secret) join.auth = auth_tag(*request.secret, channel_handshake_hash(channel));
  join.name = request.name;
  join.id_token = request.id_token;
  join.resume = request.resume;
  auto frames = seal_message(channel, encode_client_message(join));
  if (!frames) co_return unexpected(ClientError::encryption(describe(frames.error())));
  if (auto sent = co_await send_frames(ws, *frames, nullptr); !sent) {
    co_return unexpected(sent.error());
  }

  auto welcome = co_await await_decision(ws, channel, request);
  if (!welcome) co_return unexpected(welcome.error());
  Joined joined{{connection},
                {connection},
                std::move(shaken->second),
                welcome->you,
                std::move(welcome->roster),
                welcome->resume,
                welcome->resumed};
  co_return joined;
}

void configure(auto& ws) {
  ws.read_message_max(max_client_message_bytes);
  ws.binary(true);
  ws.auto_fragment(false);
}

net::awaitable<Result<tcp::resolver::results_type, ClientError>> resolve(const WsUrl& url) {
  tcp::resolver resolver(co_await net::this_coro::executor);
  const std::string service = std::to_string(url.port);
  auto [ec, results] = co_await resolver.async_resolve(url.host, service, use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  co_return results;
}

std::string host_header(const WsUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  if (v6) return fmt::format("[{}]:{}", url.host, url.port);
  return fmt::format("{}:{}", url.host, url.port);
}

net::awaitable<Result<Joined, ClientError>> connect_plain(const WsUrl& url,
                                                          const JoinRequest& request) {
  auto endpoints = co_await resolve(url);
  if (!endpoints) co_return unexpected(endpoints.error());
  auto connection = std::make_shared<ClientConnection>();
  auto& ws = *connection->ws.emplace<0>(
      std::make_unique<PlainWebSocket>(co_await net::this_coro::executor));
  configure(ws);
  auto [ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(*endpoints, use_tuple);
  const std::string host = host_header(url);
  if (!ec) std::tie(ec) = co_await ws.async_handshake(host, url.target, use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
  co_return co_await sign_in(connection, ws, request);
}

net::awaitable<Result<Joined, ClientError>> connect_tls(const WsUrl& url,
                                                        const JoinRequest& request) {
  auto endpoints = co_await resolve(url);
  if (!endpoints) co_return unexpected(endpoints.error());
  auto connection = std::make_shared<ClientConnection>();
  connection->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  connection->tls->set_default_verify_paths();
  connection->tls->set_verify_mode(ssl::verify_peer);
  auto& ws = *connection->ws.emplace<1>(
      std::make_unique<TlsWebSocket>(co_await net::this_coro::executor, *connection->tls));
  configure(ws);
  auto& tls_stream = ws.next_layer();
  tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
    co_return unexpected(ClientError::connection_failed("couldn't set the TLS server name"));
  }
  auto [ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(*endpoints, use_tuple);
  if (!ec) std::tie(ec) = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  const std::string host = host_header(url);
  if (!ec) std::tie(ec) = co_await ws.async_handshake(host, url.target, use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
  co_return co_await sign_in(connection, ws, request);
}

template <class Fn>
auto with_socket(ClientConnection& connection, Fn&& fn) {
  if (auto* plain = std::get_if<0>(&connection.ws)) return fn(**plain);
  return fn(*std::get<1>(connection.ws));
}

}  // namespace

template <class WebSocket>
net::awaitable<Result<std::vector<std::uint8_t>, ClientError>> recv_binary_message(WebSocket& ws) {
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed || ec == net::error::eof) {
      co_return unexpected(ClientError::closed());
    }
    if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
    if (ws.got_text()) continue;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    co_return std::vector<std::uint8_t>(data, data + buffer.size());
  }
}

template net::awaitable<Result<std::vector<std::uint8_t>, ClientError>> recv_binary_message(
    PlainWebSocket&);
template net::awaitable<Result<std::vector<std::uint8_t>, ClientError>> recv_binary_message(
    TlsWebSocket&);

net::any_io_executor ClientSender::executor() const {
  return with_socket(*connection, [](auto& ws) { return net::any_io_executor(ws.get_executor()); });
}

net::any_io_executor ClientReceiver::executor() const {
  return with_socket(*connection, [](auto& ws) { return net::any_io_executor(ws.get_executor()); });
}

// The attempt itself, run on the connection's strand.
namespace {

net::awaitable<std::optional<Result<Joined, ClientError>>> attempt(WsUrl url, JoinRequest request) {
  if (url.tls) co_return co_await connect_tls(url, request);
  co_return co_await connect_plain(url, request);
}

}  // namespace

net::awaitable<Result<Joined, ClientError>> connect_session(JoinRequest request) {
  auto url = parse_ws_url(request.url);
  if (!url) {
    co_return unexpected(
        ClientError::connection_failed("not a ws:// or wss:// address: " + request.url));
  }
  // Every step of the connection runs on one strand, which the joined halves keep using.
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto joined = co_await net::co_spawn(strand, attempt(std::move(*url), std::move(request)),
                                       net::use_awaitable);
  co_return std::move(*joined);
}

net::awaitable<Result<void, ClientError>> send_message(ClientSender& sender,
                                                       const ClientMessage& message) {
  ClientConnection& connection = *sender.connection;
  encode_client_message_into(message, connection.send_encoded);
  Result<void, NoiseError> sealed;
  {
    std::lock_guard lock(connection.channel_mutex);
    sealed = seal_message_into(connection.channel, connection.send_encoded, connection.send_frames);
  }
  if (!sealed) co_return unexpected(ClientError::encryption(describe(sealed.error())));
  ++sender.msgs;
  if (auto* plain = std::get_if<0>(&connection.ws)) {
    co_return co_await send_frames(**plain, connection.send_frames, &sender.bytes);
  }
  co_return co_await send_frames(*std::get<1>(connection.ws), connection.send_frames,
                                 &sender.bytes);
}

namespace {

// The payload of the next binary WebSocket message, read into `buffer` and valid until its next
// use; as recv_binary_message otherwise.
template <class WebSocket>
net::awaitable<Result<ByteSpan, ClientError>> recv_binary_view(WebSocket& ws,
                                                               beast::flat_buffer& buffer) {
  while (true) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed || ec == net::error::eof) {
      co_return unexpected(ClientError::closed());
    }
    if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
    if (ws.got_text()) continue;
    co_return ByteSpan(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
  }
}

}  // namespace

net::awaitable<Result<void, ClientError>> receive_message_into(ClientReceiver& receiver,
                                                               ServerMessage& out) {
  ClientConnection& connection = *receiver.connection;
  while (true) {
    // (No co_await inside a conditional expression: GCC 12 destroys its result twice.)
    Result<ByteSpan, ClientError> frame = unexpected(ClientError::closed());
    if (auto* plain = std::get_if<0>(&connection.ws)) {
      frame = co_await recv_binary_view(**plain, connection.receive_buffer);
    } else {
      frame = co_await recv_binary_view(*std::get<1>(connection.ws), connection.receive_buffer);
    }
    if (!frame) co_return unexpected(frame.error());
    receiver.bytes += frame->size();
    // The view stays valid after the lock: only this reader opens frames on the channel.
    Result<std::optional<ByteSpan>, NoiseError> opened = unexpected(NoiseError{});
    {
      std::lock_guard lock(connection.channel_mutex);
      opened = open_frame_view(connection.channel, *frame);
    }
    if (!opened) co_return unexpected(ClientError::encryption(describe(opened.error())));
    if (!opened->has_value()) continue;
    ++receiver.msgs;
    auto decoded = decode_server_message_into(**opened, out);
    if (!decoded) co_return unexpected(ClientError::bad_message(decoded.error()));
    co_return Result<void, ClientError>();
  }
}

net::awaitable<Result<ServerMessage, ClientError>> receive_message(ClientReceiver& receiver) {
  ServerMessage message;
  auto received = co_await receive_message_into(receiver, message);
  if (!received) co_return unexpected(received.error());
  co_return std::move(message);
}

net::awaitable<void> close_connection(ClientSender& sender) {
  ClientConnection& connection = *sender.connection;
  if (auto* plain = std::get_if<0>(&connection.ws)) {
    co_await (*plain)->async_close(websocket::close_code::normal, use_tuple);
  } else {
    co_await std::get<1>(connection.ws)->async_close(websocket::close_code::normal, use_tuple);
  }
}

}  // namespace velmora
