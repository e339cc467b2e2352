#pragma once
// What a finished Noise handshake hands on: one cipher state each way and the handshake hash.

#include "crypto/cipher_state.hpp"

namespace velmora {

enum class NoiseRole { Initiator, Responder };

struct NoiseTransport {
  NoiseRole role = NoiseRole::Initiator;
  CipherState send;          // this side's outgoing messages
  CipherState receive;       // the peer's messages
  Bytes32 handshake_hash{};  // h after the last handshake message; binds the join proof
};

}  // namespace velmora
