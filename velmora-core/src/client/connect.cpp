// One attempt to join: the WebSocket over TCP or TLS, the Noise handshake with the hellos, the
// Join, and the wait for the relay's decision. All of it runs on the new connection's strand.

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/connection.hpp"
#include "client/connection_state.hpp"
#include "client/ws_url.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/join_proof.hpp"
#include "proto/hello.hpp"

namespace velmora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = net::ssl;
using net::ip::tcp;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/// The WebSocket layer's usual message limit; the relay never sends a unit over 65,535 bytes.
constexpr std::size_t max_client_message_bytes = 64 * 1024 * 1024;

// Sends bytes, as they are, in one binary message.
template <class WebSocket>
net::awaitable<Result<void, ClientError>> send_binary(WebSocket& ws, ByteSpan bytes) {
  auto [ec, n] = co_await ws.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  co_return Result<void, ClientError>();
}

// Runs the Noise handshake with the hellos; gives the channel and the session name.
template <class WebSocket>
net::awaitable<Result<std::pair<SecureChannel, std::string>, ClientError>> handshake(
    WebSocket& ws, beast::flat_buffer& buffer, const JoinRequest& request) {
  HandshakeState state = noise_initiator(request.host_key);
  auto first = write_message(state, encode_client_hello({PROTOCOL_VERSION, request.client}));
  if (!first) co_return unexpected(ClientError::encryption(describe(first.error())));
  if (auto sent = co_await send_binary(ws, *first); !sent) co_return unexpected(sent.error());

  auto answer = co_await recv_binary_message(ws, buffer);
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
                                                                    ConnectionState& state,
                                                                    const JoinRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.decision_timeout;
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_at(deadline);
  while (true) {
    auto frame = co_await recv_binary_message(ws, state.read_buffer);
    if (!frame && std::chrono::steady_clock::now() >= deadline) {
      co_return unexpected(ClientError::refused("the host didn't answer in time"));
    }
    if (!frame) co_return unexpected(frame.error());
    auto opened = open_frame_view(state.channel, *frame);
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
net::awaitable<Result<Joined, ClientError>> sign_in(std::shared_ptr<ConnectionState> state,
                                                    WebSocket& ws, const JoinRequest& request) {
  auto shaken = co_await handshake(ws, state->read_buffer, request);
  if (!shaken) co_return unexpected(shaken.error());
  state->channel = std::move(shaken->first);

  client::Join join;
  if (request.secret) join.auth = auth_tag(*request.secret, channel_handshake_hash(state->channel));
  join.name = request.name;
  join.id_token = request.id_token;
  join.resume = request.resume;
  auto sealed = seal_message_into(state->channel, encode_client_message(join), state->frames);
  if (!sealed) co_return unexpected(ClientError::encryption(describe(sealed.error())));
  for (const auto& frame : state->frames) {
    if (auto sent = co_await send_binary(ws, frame); !sent) co_return unexpected(sent.error());
  }

  auto welcome = co_await await_decision(ws, *state, request);
  if (!welcome) co_return unexpected(welcome.error());
  auto connection = std::make_shared<ClientConnection>(std::move(state));
  co_return Joined{{connection},
                   {connection},
                   std::move(shaken->second),
                   welcome->you,
                   std::move(welcome->roster),
                   welcome->resume,
                   welcome->resumed};
}

void configure(auto& ws) {
  ws.read_message_max(max_client_message_bytes);
  ws.binary(true);
  ws.auto_fragment(false);
}

net::awaitable<Result<tcp::resolver::results_type, ClientError>> resolve(const WsUrl& url) {
  const net::any_io_executor executor = co_await net::this_coro::executor;
  tcp::resolver resolver(executor);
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

// Connects the WebSocket's TCP stream to the first address of the host that answers.
template <class WebSocket>
net::awaitable<Result<void, ClientError>> connect_tcp(WebSocket& ws, const WsUrl& url) {
  auto endpoints = co_await resolve(url);
  if (!endpoints) co_return unexpected(endpoints.error());
  auto& lowest = beast::get_lowest_layer(ws);
  auto [ec, endpoint] = co_await lowest.async_connect(*endpoints, use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  lowest.socket().set_option(tcp::no_delay(true), ec);
  co_return Result<void, ClientError>();
}

// The WebSocket handshake; the request names the host as the URL did.
template <class WebSocket>
net::awaitable<Result<void, ClientError>> upgrade(WebSocket& ws, const WsUrl& url) {
  const std::string host = host_header(url);
  auto [ec] = co_await ws.async_handshake(host, url.target, use_tuple);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  co_return Result<void, ClientError>();
}

net::awaitable<Result<Joined, ClientError>> connect_plain(std::shared_ptr<ConnectionState> state,
                                                          const WsUrl& url,
                                                          const JoinRequest& request) {
  auto& ws = state->ws.emplace<PlainWebSocket>(state->strand);
  configure(ws);
  if (auto connected = co_await connect_tcp(ws, url); !connected) {
    co_return unexpected(connected.error());
  }
  if (auto upgraded = co_await upgrade(ws, url); !upgraded) co_return unexpected(upgraded.error());
  co_return co_await sign_in(std::move(state), ws, request);
}

// The oldest error OpenSSL queued on this thread, with the queue emptied.
std::string take_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

// A client TLS context that checks certificates against `ca_file` or the system's authorities.
// Built from OpenSSL's own calls: Asio's context set-up reports failures by throwing.
Result<std::shared_ptr<ssl::context>, ClientError> make_tls_context(
    const std::optional<std::filesystem::path>& ca_file) {
  SSL_CTX* native = SSL_CTX_new(TLS_client_method());
  if (!native) {
    return unexpected(
        ClientError::connection_failed("couldn't set up TLS: " + take_openssl_error()));
  }
  auto context = std::make_shared<ssl::context>(native);  // owns it; refuses only a null handle
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (ca_file) {
    if (SSL_CTX_load_verify_file(native, ca_file->c_str()) != 1) {
      return unexpected(ClientError::connection_failed(
          fmt::format("couldn't read the certificate authorities in {}: {}", ca_file->string(),
                      take_openssl_error())));
    }
  } else if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return unexpected(ClientError::connection_failed(
        "couldn't read the system's certificate authorities: " + take_openssl_error()));
  }
  return context;
}

// Names the host for TLS: in the server-name extension, and as what the certificate must be
// for (a host name, or an IP address, which the extension can't carry).
Result<void, ClientError> expect_host(SSL* ssl, const std::string& host) {
  const auto refused = [&] {
    ERR_clear_error();
    return unexpected(
        ClientError::connection_failed(fmt::format("\"{}\" can't be checked over TLS", host)));
  };
  if (host.find('\0') != std::string::npos) return refused();
  boost::system::error_code not_address;
  (void)net::ip::make_address(host, not_address);
  if (!not_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return refused();
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return refused();
  if (SSL_set1_host(ssl, host.c_str()) != 1) return refused();
  return {};
}

// A failed TLS handshake, with the certificate check's own reason when that was the cause.
ClientError tls_failure(const boost::system::error_code& ec, SSL* ssl) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_OK) return ClientError::connection_failed(ec.message());
  return ClientError::connection_failed(
      fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verified)));
}

// Makes the TLS WebSocket. Asio makes the TLS session by throwing when OpenSSL is out of memory.
Result<TlsWebSocket*, ClientError> make_tls_websocket(ConnectionState& state,
                                                      const JoinRequest& request) {
  auto context = make_tls_context(request.ca_file);
  if (!context) return unexpected(context.error());
  state.tls = std::move(*context);
  try {
    return &state.ws.emplace<TlsWebSocket>(state.strand, *state.tls);
  } catch (const boost::system::system_error& error) {
    return unexpected(
        ClientError::connection_failed("couldn't set up TLS: " + error.code().message()));
  }
}

net::awaitable<Result<Joined, ClientError>> connect_tls(std::shared_ptr<ConnectionState> state,
                                                        const WsUrl& url,
                                                        const JoinRequest& request) {
  auto made = make_tls_websocket(*state, request);
  if (!made) co_return unexpected(made.error());
  TlsWebSocket& ws = **made;
  configure(ws);
  auto& tls_stream = ws.next_layer();
  if (auto named = expect_host(tls_stream.native_handle(), url.host); !named) {
    co_return unexpected(named.error());
  }
  if (auto connected = co_await connect_tcp(ws, url); !connected) {
    co_return unexpected(connected.error());
  }
  auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) co_return unexpected(tls_failure(ec, tls_stream.native_handle()));
  if (auto upgraded = co_await upgrade(ws, url); !upgraded) co_return unexpected(upgraded.error());
  co_return co_await sign_in(std::move(state), ws, request);
}

// A new strand for a connection. Over an io_context it is small enough for an any_io_executor to
// hold in place, so that its copies share it through a plain shared_ptr; a larger one is held
// behind Asio's own shared count, whose fences ThreadSanitizer can't follow.
net::any_io_executor make_connection_strand(const net::any_io_executor& caller) {
  if (const auto* io = caller.target<net::io_context::executor_type>()) {
    return net::make_strand(*io);
  }
  return net::make_strand(caller);
}

// The attempt itself, run on the connection's strand.
net::awaitable<std::optional<Result<Joined, ClientError>>> attempt(net::any_io_executor strand,
                                                                   WsUrl url, JoinRequest request) {
  co_await net::this_coro::throw_if_cancelled(false);
  auto state = std::make_shared<ConnectionState>(std::move(strand));
  if (url.tls) co_return co_await connect_tls(std::move(state), url, request);
  co_return co_await connect_plain(std::move(state), url, request);
}

}  // namespace

net::awaitable<Result<Joined, ClientError>> connect_session(JoinRequest request) {
  auto url = parse_ws_url(request.url);
  if (!url) {
    co_return unexpected(
        ClientError::connection_failed("not a ws:// or wss:// address: " + request.url));
  }
  // Every step of the connection runs on one strand, which the joined halves keep using.
  // (Each co_await stands alone: GCC 12 mishandles temporaries around one inside a larger
  // expression.)
  const net::any_io_executor caller = co_await net::this_coro::executor;
  const net::any_io_executor strand = make_connection_strand(caller);
  auto work = attempt(strand, std::move(*url), std::move(request));
  auto joined = co_await net::co_spawn(strand, std::move(work), net::use_awaitable);
  co_return std::move(*joined);
}

}  // namespace velmora
