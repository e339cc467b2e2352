/*
 * Signs a joiner in over a WebSocket. respond_handshake reads the first binary frame as a Noise
 * handshake message, answers with the relay's ServerHello and switches to transport.
 * run_secure_connection then reads one sealed frame, decodes it and checks it with
 * check_join_identity. Room state is only read inside relay.read callbacks. Every failure gives
 * the text the connection ends with; only an identity refusal is also sent back, sealed, as
 * Denied.
 */
#include "relay/signin.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "crypto/handshake_state.hpp"
#include "crypto/join_proof.hpp"
#include "relay/admission.hpp"

namespace velmora {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Text = std::string;

// Gives an identity only for a Join whose token verified. An empty outer result means no check was
// made, and is passed over silently. An inner error is logged and treated as not signed in.
std::optional<GoogleIdentity> check_id_token(Relay& relay, const ClientMessage& message) {
  const auto* join = std::get_if<client::Join>(&message);
  if (!join || !join->id_token) return std::nullopt;
  auto identity = relay.verify_id_token(*join->id_token);
  if (!identity) return std::nullopt;
  if (!*identity) {
    spdlog::info("couldn't check a Google sign-in ({}); treating it as not signed in",
                 identity->error());
    return std::nullopt;
  }
  return **identity;
}

// Reads the first handshake message and answers it; gives the channel once transport is on.
net::awaitable<Result<SecureChannel, Text>> respond_handshake(Relay& relay, RelaySocket& ws) {
  // The relay is the responder, built on its own private key, so it reads the joiner's message
  // before writing.
  HandshakeState handshake = noise_params(relay.keypair().private_key);
  auto first = co_await read_signin_frame(ws);
  if (!first) co_return unexpected(first.error());
  auto payload = read_message(handshake, *first);
  if (!payload) co_return unexpected("noise: " + describe(payload.error()));
  auto client_hello = decode_client_hello(*payload);
  if (!client_hello) co_return unexpected(Text(describe(client_hello.error())));

  const ServerHello hello =
      relay.read([&](const Room& room) { return server_hello(room, *client_hello); });
  auto reply = write_message(handshake, encode_server_hello(hello));
  if (!reply) co_return unexpected(describe(reply.error()));
  const auto ec = co_await write_websocket(ws, *reply);
  if (ec) co_return unexpected(ec.message());
  // A refusing hello is written before the connection ends, so the joiner receives the reason.
  if (!hello.ok) co_return unexpected(hello.reason);

  auto transport = into_transport(std::move(handshake));
  if (!transport) co_return unexpected(describe(transport.error()));
  co_return make_secure_channel(std::move(*transport));
}

}  // namespace

net::awaitable<Result<std::vector<std::uint8_t>, Text>> read_signin_frame(RelaySocket& ws) {
  beast::flat_buffer buffer;
  while (true) {
    buffer.clear();
    const auto ec = co_await read_websocket(ws, buffer);
    // A clean close and the end of the stream both become one fixed text; any other error gives
    // its own message.
    if (ec == websocket::error::closed || ec == net::error::eof) {
      co_return unexpected(Text("closed during sign-in"));
    }
    if (ec) co_return unexpected(ec.message());
    if (got_text(ws)) continue;  // the joiner has nothing to say in text
    // The payload is copied out because the buffer is cleared on each pass of the loop.
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    co_return std::vector<std::uint8_t>(data, data + buffer.size());
  }
}

net::awaitable<Result<SignedIn, Text>> run_secure_connection(Relay& relay, RelaySocket& ws,
                                                             Via via) {
  auto channel = co_await respond_handshake(relay, ws);
  if (!channel) co_return unexpected(channel.error());
  // This hash ties the sign-in to this connection: the join proof is checked against it and the
  // request code is derived from it.
  const Bytes32 handshake_hash = channel_handshake_hash(*channel);

  auto frame = co_await read_signin_frame(ws);
  if (!frame) co_return unexpected(frame.error());
  auto opened = open_frame(*channel, *frame);
  if (!opened) co_return unexpected(describe(opened.error()));
  // An opened frame that holds no message is reported as too big.
  if (!opened->has_value()) co_return unexpected(Text("sign-in message too big"));
  auto message = decode_client_message(**opened);
  if (!message) co_return unexpected(Text(describe(message.error())));

  // The token is verified before relay.read, outside its callback.
  std::optional<GoogleIdentity> google = check_id_token(relay, *message);
  auto identity = relay.read([&](const Room& room) {
    return check_join_identity(room, handshake_hash, *message, via, std::move(google));
  });
  if (!identity) {
    const ServerMessage denied = server::Denied{identity.error()};
    const Bytes bytes = encode_server_message(denied);
    // The outcome of the Denied send is not checked; the refusal text is returned either way.
    co_await send_sealed(ws, *channel, bytes);
    co_return unexpected(identity.error());
  }
  co_return SignedIn{std::move(*channel), std::move(*identity)};
}

ServerHello server_hello(const Room& room, const ClientHello& hello) {
  ServerHello reply;
  reply.version = PROTOCOL_VERSION;
  reply.session = room.session_name;
  // A full room is refused at admission, where a comeback to a place still held is known.
  if (auto mismatch = version_mismatch_message(PROTOCOL_VERSION, hello.version)) {
    reply.reason = *mismatch;
  }
  // Acceptance follows the reason: matching versions leave it empty, so ok is true.
  reply.ok = reply.reason.empty();
  return reply;
}

Result<JoinIdentity, Text> check_join_identity(const Room& room, ByteSpan handshake_hash,
                                               const ClientMessage& message, Via via,
                                               std::optional<GoogleIdentity> identity) {
  const auto* join = std::get_if<client::Join>(&message);
  if (!join) return unexpected(Text("expected sign-in first"));
  JoinIdentity joiner;
  // A Join without a proof still passes, with has_link false; only a proof that fails the check is
  // refused.
  if (join->auth) {
    if (!check_auth_tag(room.secret, handshake_hash, *join->auth)) {
      return unexpected(Text("invalid or expired invite link"));
    }
    joiner.has_link = true;
  }
  joiner.name = clean_display_name(join->name);
  joiner.code = request_code(handshake_hash);
  joiner.identity = std::move(identity);
  joiner.resume = join->resume;
  joiner.via = via;
  return joiner;
}

}  // namespace velmora
