/*
 * Creates and frees VelmoraClient instances and gives the session operations of an instance's
 * network side, when it has one.
 */
#include "lib/client.hpp"

#include "gdext/print.hpp"

namespace velmora {

VelmoraClient* client_init() {
  auto* client = new VelmoraClient;
  Result<NetSlot, std::string> net = start_client_networking();
  if (!net) {
    gdext::print_error("Velmora: couldn't start networking: " + net.error());
    // The instance is returned anyway with net left empty, so client_session gives nothing for it.
    return client;
  }
  client->net = std::move(*net);
  return client;
}

void client_free(VelmoraClient* client) {
  delete client;
}

std::optional<SessionLink> client_session(VelmoraClient& client) {
  if (!client.net) return std::nullopt;
  return session_link(*client.net);
}

}  // namespace velmora
