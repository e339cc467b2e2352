/*
 * Turns a ClientError into the one-line text shown to the person, chosen by its kind.
 */
#include "client/client_error.hpp"

#include <fmt/format.h>

namespace velmora {

std::string describe(const ClientError& error) {
  switch (error.kind) {
    case ClientError::ConnectionFailed:
      return fmt::format("connection failed: {}", error.detail);
    case ClientError::Encryption:
      return fmt::format("encryption failed (wrong host key?): {}", error.detail);
    case ClientError::BadMessage:
      // BadMessage carries no detail text, so its decode error is described instead.
      return fmt::format("bad message: {}", describe(error.decode));
    case ClientError::Refused:
      return fmt::format("the host refused: {}", error.detail);
    case ClientError::Closed:
      if (error.detail.empty()) return "connection closed";
      return fmt::format("connection closed: {}", error.detail);
  }
  // Reached only for a kind value outside the enum, which then reads as a plain close.
  return "connection closed";
}

}  // namespace velmora
