#pragma once
// The handshake payloads and the protocol version both sides must share.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "proto/decode_error.hpp"
#include "proto/wire.hpp"

namespace velmora {

/// The protocol version; two sides with different numbers don't talk to each other.
inline constexpr std::uint16_t PROTOCOL_VERSION = 9;

/// The name and version of the editor-side software, sent in `ClientHello`.
inline constexpr std::string_view client_software_name = "godot-plugin 0.1.0";

/// Payload of the first handshake message, from the editor.
struct ClientHello {
  std::uint16_t version = PROTOCOL_VERSION;
  std::string client;
  bool operator==(const ClientHello&) const = default;
};

/// Payload of the second handshake message, from the relay; `ok` false exactly when `reason`
/// says why the joiner can't go on.
struct ServerHello {
  std::uint16_t version = PROTOCOL_VERSION;
  std::string session;
  bool ok = false;
  std::string reason;
  bool operator==(const ServerHello&) const = default;
};

/// Encodes the editor's hello; cannot fail.
Bytes encode_client_hello(const ClientHello& hello);
/// Decodes the editor's hello; trailing bytes ignored, malformed input gives a `DecodeError`.
Result<ClientHello, DecodeError> decode_client_hello(ByteSpan bytes);
/// Encodes the relay's hello; cannot fail.
Bytes encode_server_hello(const ServerHello& hello);
/// Decodes the relay's hello; trailing bytes ignored, malformed input gives a `DecodeError`.
Result<ServerHello, DecodeError> decode_server_hello(ByteSpan bytes);

/// None when the versions match; otherwise the text for the joiner, naming the session's version
/// first and the joiner's second.
std::optional<std::string> version_mismatch_message(std::uint16_t session_version,
                                                    std::uint16_t joiner_version);

}  // namespace velmora
