/*
 * Binds the SessionLink operations to one running network handle. It also wraps start and release
 * of the network side in a unique_ptr slot.
 */
#include "lib/session_link.hpp"

#include "net/net_handle.hpp"

namespace velmora {

void NetHandleRelease::operator()(NetHandle* handle) const {
  release_networking(std::unique_ptr<NetHandle>(handle));
}

Result<NetSlot, std::string> start_client_networking() {
  auto handle = start_networking();
  if (!handle) return unexpected(std::move(handle.error()));
  return NetSlot(handle->release());
}

SessionLink session_link(NetHandle& handle) {
  // Every lambda holds the handle by reference, so the returned link must not outlive that
  // NetHandle.
  return SessionLink{
      [&handle](ClientMessage message) { return send_command(handle, std::move(message)); },
      [&handle](const std::string& path, bool open) { set_path_open(handle, path, open); },
      [&handle] { return my_role(handle) == Role::Viewer; },
  };
}

}  // namespace velmora
