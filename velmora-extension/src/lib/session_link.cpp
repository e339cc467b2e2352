#include "lib/session_link.hpp"

#include "base/fatal.hpp"

namespace velmora {

// The extension's network side (src/net) is not in this build: no handle is ever made, every
// instance answers "not ready", and the handle's operations below are never reached.
struct NetHandle {};

void NetHandleRelease::operator()(NetHandle* handle) const {
  delete handle;
}

Result<NetSlot, std::string> start_client_networking() {
  return NetSlot{};
}

SessionLink session_link(NetHandle&) {
  fatal("session link without a network side");
}

}  // namespace velmora
