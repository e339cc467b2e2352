#pragma once
// Secure sign-in: the Noise handshake as responder with the hellos, then the joiner's `Join`.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/hello.hpp"
#include "proto/messages.hpp"
#include "relay/display_name.hpp"
#include "relay/join_identity.hpp"
#include "relay/relay.hpp"
#include "relay/websocket.hpp"

namespace velmora {

/// A joiner that signed in: the connection's channel and who the joiner is.
struct SignedIn {
  SecureChannel channel;
  JoinIdentity identity;
};

/// Runs the handshake, answers the hello and reads the `Join`. A refusal after the handshake is
/// sent to the joiner as `Denied`; a refusing `ServerHello` carries its own reason. The error is
/// the text the connection ends with.
boost::asio::awaitable<Result<SignedIn, std::string>> run_secure_connection(Relay& relay,
                                                                            RelaySocket& ws,
                                                                            Via via);

/// The relay's hello for a joiner: it refuses only a version mismatch (a full room is refused at
/// admission, so that a comeback to a place still held can return).
ServerHello server_hello(const Room& room, const ClientHello& hello);

/// Checks the first message after the handshake: it must be a `Join`, and a join proof it
/// carries must match the room's secret over this handshake. The error is the refusal text.
Result<JoinIdentity, std::string> check_join_identity(const Room& room, ByteSpan handshake_hash,
                                                      const ClientMessage& message, Via via,
                                                      std::optional<GoogleIdentity> identity);

/// The payload of the next binary WebSocket message; text messages are skipped, a close or the
/// end of the stream gives "closed during sign-in".
boost::asio::awaitable<Result<std::vector<std::uint8_t>, std::string>> read_signin_frame(
    RelaySocket& ws);

}  // namespace velmora
