#include "relay/relay.hpp"

namespace velmora {

std::shared_ptr<Relay> relay_new(std::string session_name, const Bytes32& secret,
                                 const HostKeypair& keypair, boost::asio::any_io_executor executor,
                                 RelaySettings settings) {
  auto relay = std::make_shared<Relay>();
  relay->keypair = keypair;
  relay->settings = settings;
  relay->executor = std::move(executor);
  relay->room.session_name = std::move(session_name);
  relay->room.secret = secret;
  relay->self_ref = relay;
  return relay;
}

std::vector<PeerInfo> list_peers(Relay& relay) {
  std::lock_guard lock(relay.room_mutex);
  return roster(relay.room);
}

void set_token_verifier(Relay& relay, IdTokenVerifier verifier) {
  std::lock_guard lock(relay.verifier_mutex);
  relay.verifier = std::move(verifier);
}

}  // namespace velmora
