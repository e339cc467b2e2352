/*
 * Drives the two messages of the Noise NK handshake over a SymmetricState. The builder hashes the
 * prologue and the responder's static public key, then the sides alternate write_message and
 * read_message, the initiator writing first. Writing sends a fresh ephemeral key, mixes the DH
 * token for the current step and encrypts the payload, and reading mirrors that. messages_done
 * decides whose turn it is and which DH pair is used, and it must reach 2 before into_transport
 * splits the state into send and receive ciphers. Each write and read first copies the whole state
 * and restores the copy on any error.
 */
#include "crypto/handshake_state.hpp"

#include <string>

#include "base/fatal.hpp"

namespace velmora {
namespace {

constexpr std::size_t key_bytes = 32;

NoiseError state_error(std::string detail) {
  return NoiseError{NoiseErrorKind::State, std::move(detail)};
}

// The initiator writes at messages_done 0 and the responder at 1. At 2 neither matches, so a write
// after the handshake is refused as out of turn.
bool my_turn_to_write(const HandshakeState& state) {
  // NK has two messages: the initiator writes the first, the responder the second.
  const int writer_message = state.role == NoiseRole::Initiator ? 0 : 1;
  return state.messages_done == writer_message;
}

// The DH token of the pattern for this side's next step: es in the first message, ee in the
// second. Mixes the shared secret into the chaining key.
Result<void, NoiseError> mix_dh(HandshakeState& state) {
  // messages_done picks the token. At 0 it is es: the initiator pairs e with rs and the responder
  // pairs s with re, and both get the same secret. At 1 it is ee for both sides. The optionals
  // dereferenced here were set by the builder or by an earlier step.
  std::optional<Bytes32> shared;
  if (state.messages_done == 0) {
    shared = state.role == NoiseRole::Initiator
                 ? x25519(*state.ephemeral_private, state.remote_static)
                 : x25519(*state.static_private, *state.remote_ephemeral);
  } else {
    shared = x25519(*state.ephemeral_private, *state.remote_ephemeral);
  }
  if (!shared) {
    return unexpected(NoiseError{NoiseErrorKind::Dh, "the peer's key gives no shared secret"});
  }
  mix_key(state.symmetric, *shared);
  return {};
}

// The steps follow the pattern's order. The payload is encrypted only after mix_dh has mixed the
// shared secret, and encrypt_and_hash is given `message`, which already holds the 32 ephemeral key
// bytes.
Result<std::vector<std::uint8_t>, NoiseError> write_steps(HandshakeState& state, ByteSpan payload,
                                                          const Bytes32& ephemeral_private) {
  // -> e (or <- e): send the ephemeral public key in the clear and hash it.
  state.ephemeral_private = ephemeral_private;
  const Bytes32 ephemeral_public = x25519_public_key(ephemeral_private);
  std::vector<std::uint8_t> message(ephemeral_public.begin(), ephemeral_public.end());
  mix_hash(state.symmetric, ephemeral_public);
  // es (or ee), then the payload encrypted under the new key.
  if (auto mixed = mix_dh(state); !mixed) return unexpected(std::move(mixed.error()));
  if (auto sealed = encrypt_and_hash(state.symmetric, payload, message); !sealed) {
    return unexpected(std::move(sealed.error()));
  }
  // The message is counted only after every step has succeeded; on failure the caller puts the
  // checkpoint back.
  ++state.messages_done;
  return message;
}

Result<std::vector<std::uint8_t>, NoiseError> read_steps(HandshakeState& state, ByteSpan message) {
  // e: the peer's ephemeral public key, in the clear.
  Bytes32 remote_ephemeral{};
  // read_message has already checked that the message holds at least 48 bytes, so these 32 bytes
  // are present.
  std::copy(message.begin(), message.begin() + key_bytes, remote_ephemeral.begin());
  state.remote_ephemeral = remote_ephemeral;
  mix_hash(state.symmetric, remote_ephemeral);
  if (auto mixed = mix_dh(state); !mixed) return unexpected(std::move(mixed.error()));
  std::vector<std::uint8_t> payload;
  // The remainder is the encrypted payload, at least its 16-byte tag. If it doesn't authenticate,
  // the error goes back and read_message restores the checkpoint.
  if (auto opened = decrypt_and_hash(state.symmetric, message.subspan(key_bytes), payload);
      !opened) {
    return unexpected(std::move(opened.error()));
  }
  ++state.messages_done;
  return payload;
}

}  // namespace

// The responder derives its own public key into remote_static, so both sides hash the same 32
// bytes for the "<- s" pre-message.
HandshakeState make_nk_handshake(NoiseRole role, std::string_view protocol_name, ByteSpan prologue,
                                 const Bytes32& static_key) {
  // Only the one protocol name is accepted, and any other is fatal rather than an error result.
  if (protocol_name != noise_protocol_name) fatal("valid Noise parameters");
  HandshakeState state;
  state.role = role;
  state.symmetric = initialize_symmetric(protocol_name);
  mix_hash(state.symmetric, prologue);
  if (role == NoiseRole::Responder) {
    state.static_private = static_key;
    state.remote_static = x25519_public_key(static_key);
  } else {
    state.remote_static = static_key;
  }
  // Pre-message "<- s": both sides hash the responder's static public key.
  mix_hash(state.symmetric, state.remote_static);
  return state;
}

HandshakeState noise_params(const Bytes32& host_private_key) {
  return make_nk_handshake(NoiseRole::Responder, noise_protocol_name, {}, host_private_key);
}

HandshakeState noise_initiator(const Bytes32& host_public_key) {
  return make_nk_handshake(NoiseRole::Initiator, noise_protocol_name, {}, host_public_key);
}

Result<std::vector<std::uint8_t>, NoiseError> write_message(HandshakeState& state,
                                                            ByteSpan payload) {
  // Each written message gets a new ephemeral key from the generator.
  return write_message_with_ephemeral(state, payload, x25519_generate_private_key());
}

Result<std::vector<std::uint8_t>, NoiseError> write_message_with_ephemeral(
    HandshakeState& state, ByteSpan payload, const Bytes32& ephemeral_private) {
  if (!my_turn_to_write(state)) return unexpected(state_error("not this side's turn to write"));
  // For example, a 100-byte payload makes a message of 32 + 100 + 16 = 148 bytes, and any payload
  // above 65487 bytes is refused.
  const std::size_t size = key_bytes + payload.size() + aead_tag_bytes;
  if (size > max_handshake_message_bytes) {
    return unexpected(
        NoiseError{NoiseErrorKind::Input,
                   "handshake message of " + std::to_string(size) + " bytes exceeds 65535"});
  }
  // The copy includes the symmetric state, so a failed step can be undone completely.
  HandshakeState checkpoint = state;
  auto message = write_steps(state, payload, ephemeral_private);
  if (!message) state = std::move(checkpoint);
  return message;
}

Result<std::vector<std::uint8_t>, NoiseError> read_message(HandshakeState& state,
                                                           ByteSpan message) {
  // At messages_done 2, my_turn_to_write is false for both roles, so the finished state needs its
  // own check here.
  if (is_handshake_finished(state) || my_turn_to_write(state)) {
    return unexpected(state_error("not this side's turn to read"));
  }
  if (message.size() > max_handshake_message_bytes) {
    return unexpected(NoiseError{
        NoiseErrorKind::Input,
        "handshake message of " + std::to_string(message.size()) + " bytes exceeds 65535"});
  }
  // The 48 bytes are the 32-byte ephemeral key plus the 16-byte tag of an empty payload.
  if (message.size() < key_bytes + aead_tag_bytes) {
    return unexpected(NoiseError{
        NoiseErrorKind::Input,
        "handshake message of " + std::to_string(message.size()) + " bytes is shorter than 48"});
  }
  HandshakeState checkpoint = state;
  auto payload = read_steps(state, message);
  if (!payload) state = std::move(checkpoint);
  return payload;
}

bool is_handshake_finished(const HandshakeState& state) {
  // The count never passes 2 because both write_message and read_message refuse once it is 2.
  return state.messages_done == 2;
}

Result<NoiseTransport, NoiseError> into_transport(HandshakeState&& state) {
  if (!is_handshake_finished(state)) {
    return unexpected(state_error("the handshake isn't finished"));
  }
  // split returns the initiator-to-responder key first. Each role assigns the two halves so that
  // one side's send is the other's receive. The handshake hash is kept for values bound to this
  // connection.
  auto [initiator_to_responder, responder_to_initiator] = split(state.symmetric);
  NoiseTransport transport;
  transport.role = state.role;
  transport.handshake_hash = state.symmetric.handshake_hash;
  if (state.role == NoiseRole::Initiator) {
    transport.send = std::move(initiator_to_responder);
    transport.receive = std::move(responder_to_initiator);
  } else {
    transport.send = std::move(responder_to_initiator);
    transport.receive = std::move(initiator_to_responder);
  }
  return transport;
}

}  // namespace velmora
