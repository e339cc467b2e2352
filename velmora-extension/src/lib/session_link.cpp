#include "lib/session_link.hpp"

#include "base/fatal.hpp"
#include "net/net_handle.hpp"

namespace velmora {

void NetHandleRelease::operator()(NetHandle* handle) const {
  release_networking(std::unique_ptr<NetHandle>(handle));
}

// The class doesn't start the network side yet: no instance gets a handle, every instance
// answers "not ready", and the handle's operations below are never reached.
Result<NetSlot, std::string> start_client_networking() {
  return NetSlot{};
}

SessionLink session_link(NetHandle&) {
  fatal("session link without a network side");
}

}  // namespace velmora
