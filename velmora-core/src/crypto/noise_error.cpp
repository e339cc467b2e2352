/*
 * Turns a NoiseError into log text: its detail when it has one, otherwise a fixed sentence for its
 * kind.
 */
#include "crypto/noise_error.hpp"

namespace velmora {

std::string describe(const NoiseError& error) {
  if (!error.detail.empty()) return error.detail;
  switch (error.kind) {
    case NoiseErrorKind::Input:
      return "bad input";
    case NoiseErrorKind::Decrypt:
      return "decryption failed";
    case NoiseErrorKind::State:
      return "not allowed in this state";
    case NoiseErrorKind::Dh:
      return "bad key exchange";
  }
  // This is reached only for a kind value outside the four enumerators.
  return "noise error";
}

}  // namespace velmora
