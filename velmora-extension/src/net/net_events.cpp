/*
 * Maps each session state to the lowercase word a Status event carries.
 */
#include "net/net_events.hpp"

namespace velmora {

std::string_view session_state_word(SessionState state) {
  switch (state) {
    case SessionState::Connecting:
      return "connecting";
    case SessionState::Pending:
      return "pending";
    case SessionState::Connected:
      return "connected";
    case SessionState::Reconnecting:
      return "reconnecting";
    case SessionState::Disconnected:
      return "disconnected";
    case SessionState::Idle:
      return "idle";
  }
  // Reached only for a value outside the six named states, which then reads as idle.
  return "idle";
}

}  // namespace velmora
