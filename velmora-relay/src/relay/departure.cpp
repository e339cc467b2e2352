#include "relay/departure.hpp"

#include <spdlog/spdlog.h>

#include "relay/shared_folder.hpp"
#include "relay/uploads.hpp"

namespace velmora {

void depart(Relay& relay, std::uint16_t peer, PeerOutbox& outbox) {
  outbox.close();
  // An upload cut off with the connection never completes: its temporary file goes now.
  if (auto folder = current_share(relay)) discard_peer_uploads(*folder, peer);
  relay.unregister_outbox(peer);
  relay.apply([&](Room& room) {
    return leave_room(room, peer, SteadyClock::now(), relay.settings().resume_window);
  });
  spdlog::info("peer {} left", peer);
}

}  // namespace velmora
