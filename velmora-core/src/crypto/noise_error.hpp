#pragma once
// The errors of the Noise layer. Their texts are for logs; a peer only learns that the
// connection ended.

#include <string>

namespace velmora {

enum class NoiseErrorKind {
  Input,    // bad sizes or contents of a message, frame or payload
  Decrypt,  // a message or frame that doesn't authenticate
  State,    // a call out of turn, or on a channel that an earlier error finished
  Dh,       // a peer key that gives the all-zero X25519 result
};

struct NoiseError {
  NoiseErrorKind kind;
  std::string detail;  // a short lower-case sentence with the numbers involved
};

/// The error as one short lower-case sentence, e.g. "frame of 70000 bytes exceeds 65535".
std::string describe(const NoiseError& error);

}  // namespace velmora
