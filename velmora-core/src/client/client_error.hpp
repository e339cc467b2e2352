#pragma once
// The failure of a connection attempt or of a joined connection.

#include <string>
#include <utility>

#include "proto/decode_error.hpp"

namespace velmora {

/// Why a connection attempt failed or a joined connection ended.
struct ClientError {
  enum Kind { ConnectionFailed, Encryption, BadMessage, Refused, Closed };
  Kind kind = Closed;
  /// The layer's error text, the refusal text for `Refused`, or for `Closed` what the close
  /// frame's status means (if anything).
  std::string detail;
  DecodeError decode;  ///< for `BadMessage`

  /// The WebSocket, TLS or TCP layer failed with that text.
  static ClientError connection_failed(std::string text) { return {ConnectionFailed, text, {}}; }
  /// The Noise layer failed with that text.
  static ClientError encryption(std::string text) { return {Encryption, text, {}}; }
  /// A message from the relay didn't decode.
  static ClientError bad_message(DecodeError error) { return {BadMessage, {}, error}; }
  /// The relay refused us, or didn't answer in time, with that text.
  static ClientError refused(std::string text) { return {Refused, text, {}}; }
  /// The relay closed the connection; `reason` says what its close frame meant, if anything.
  static ClientError closed(std::string reason = {}) { return {Closed, std::move(reason), {}}; }
};

/// "connection failed: {}", "encryption failed (wrong host key?): {}", "bad message: {}",
/// "the host refused: {}", "connection closed", or "connection closed: {}" with what the close
/// frame meant.
std::string describe(const ClientError& error);

}  // namespace velmora
