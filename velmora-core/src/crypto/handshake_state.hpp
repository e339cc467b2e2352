#pragma once
// Noise's HandshakeState for the one pattern this system speaks, NK:
//   <- s
//   ...
//   -> e, es
//   <- e, ee
// The editor is the initiator and knows the host's static key in advance; the relay responds
// with the host's key pair. Each handshake message carries a payload (the hello records).

#include <optional>
#include <string_view>
#include <vector>

#include "crypto/symmetric_state.hpp"
#include "crypto/transport.hpp"

namespace velmora {

/// The only protocol this system speaks.
inline constexpr std::string_view noise_protocol_name = "Noise_NK_25519_ChaChaPoly_BLAKE2s";

/// Longest handshake message Noise allows.
inline constexpr std::size_t max_handshake_message_bytes = 65535;

struct HandshakeState {
  NoiseRole role = NoiseRole::Initiator;
  SymmetricState symmetric;
  std::optional<Bytes32> static_private;  // s: the responder's host key
  Bytes32 remote_static{};  // rs for the initiator, the own public key for the responder
  std::optional<Bytes32> ephemeral_private;  // e
  std::optional<Bytes32> remote_ephemeral;   // re
  int messages_done = 0;                     // 0, 1 or 2 of the pattern's two messages
};

/// The responder's state for the host key `host_private_key`, without prologue; an unknown
/// protocol name is fatal ("valid Noise parameters").
HandshakeState noise_params(const Bytes32& host_private_key);

/// The initiator's state against the host's public key, without prologue.
HandshakeState noise_initiator(const Bytes32& host_public_key);

/// Either side's state for `protocol_name` with a prologue: `static_key` is the host's private
/// key for the responder and the host's public key for the initiator. The builders above use
/// it; tests with published vectors give a prologue.
HandshakeState make_nk_handshake(NoiseRole role, std::string_view protocol_name, ByteSpan prologue,
                                 const Bytes32& static_key);

/// Writes this side's next handshake message carrying `payload`, with a fresh ephemeral key
/// from the OS-seeded generator. Out of turn or a too-long payload is an error; any error
/// leaves the state as it was.
Result<std::vector<std::uint8_t>, NoiseError> write_message(HandshakeState& state,
                                                            ByteSpan payload);

/// write_message with a given ephemeral private key; only for reproducing published vectors.
Result<std::vector<std::uint8_t>, NoiseError> write_message_with_ephemeral(
    HandshakeState& state, ByteSpan payload, const Bytes32& ephemeral_private);

/// Reads the peer's next handshake message and returns its payload. A short, forged or
/// out-of-turn message, or a peer key giving the all-zero X25519 result, is an error that
/// leaves the state as it was.
Result<std::vector<std::uint8_t>, NoiseError> read_message(HandshakeState& state, ByteSpan message);

/// True once both handshake messages are written or read.
bool is_handshake_finished(const HandshakeState& state);

/// The transport after a finished handshake; a state error before that.
Result<NoiseTransport, NoiseError> into_transport(HandshakeState&& state);

}  // namespace velmora
