#pragma once
// What the class's method bodies ask of the current session, and how they get it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "proto/messages.hpp"

namespace velmora {

/// The two session operations that documents and the message methods use.
struct SessionLink {
  /// Hands one message to the session task; false (and the message dropped) while the session
  /// has no welcome or its channel is closed.
  std::function<bool(ClientMessage)> send;
  /// Marks a "res://" path open in the editor (true) or closed, for file synchronisation.
  std::function<void(const std::string& path, bool open)> set_path_open;
  /// True when the session's own role is `Viewer` (false while it isn't known).
  std::function<bool()> is_viewer = [] { return false; };
};

/// The network side of one instance.
struct NetHandle;
struct NetHandleRelease {
  void operator()(NetHandle* handle) const;
};
using NetSlot = std::unique_ptr<NetHandle, NetHandleRelease>;

/// Starts the network side of a new instance (its runtime, its worker thread, and its shared
/// state); the failure's text when it can't start. Releasing the slot stops every task and
/// joins every thread of that network side.
Result<NetSlot, std::string> start_client_networking();

/// The session operations of a running network side.
SessionLink session_link(NetHandle& handle);

}  // namespace velmora
