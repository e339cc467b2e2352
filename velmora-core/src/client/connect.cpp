// One attempt to join: the WebSocket over TCP or TLS, the Noise handshake with the hellos, the
// Join, and the wait for the relay's decision. All of it runs on the new connection's strand.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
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

namespace {

// Sends bytes, as they are, in one binary message.
net::awaitable<Result<void, ClientError>> send_binary(ClientSocket& ws, ByteSpan bytes) {
  const auto ec = co_await write_binary(ws, bytes);
  if (ec) co_return unexpected(ClientError::connection_failed(ec.message()));
  co_return Result<void, ClientError>();
}

// Runs the Noise handshake with the hellos; gives the channel and the session name.
net::awaitable<Result<std::pair<SecureChannel, std::string>, ClientError>> handshake(
    ClientSocket& ws, const JoinRequest& request) {
  HandshakeState state = noise_initiator(request.host_key);
  auto first = write_message(state, encode_client_hello({PROTOCOL_VERSION, request.client}));
  if (!first) co_return unexpected(ClientError::encryption(describe(first.error())));
  if (auto sent = co_await send_binary(ws, *first); !sent) co_return unexpected(sent.error());

  auto answer = co_await read_binary(ws);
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
net::awaitable<Result<server::Welcome, ClientError>> await_decision(ConnectionState& state,
                                                                    const JoinRequest& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.decision_timeout;
  set_socket_deadline(state.ws, deadline);
  while (true) {
    auto frame = co_await read_binary(state.ws);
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
      set_socket_deadline(state.ws, std::nullopt);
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
net::awaitable<Result<Joined, ClientError>> sign_in(std::shared_ptr<ConnectionState> state,
                                                    const JoinRequest& request) {
  ClientSocket& ws = state->ws;
  auto shaken = co_await handshake(ws, request);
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

  auto welcome = co_await await_decision(*state, request);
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
  auto state = std::make_shared<ConnectionState>(strand);
  auto opened = co_await open_socket(state->ws, strand, url, request.ca_file);
  if (!opened) co_return unexpected(opened.error());
  co_return co_await sign_in(std::move(state), request);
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
