/*
 * Tears a peer down once its session ends, whether it ends normally or by exception. The outbox is
 * closed first, then the peer's unfinished uploads are discarded, its outbox is unregistered, and
 * it leaves the documents and finally the room, where its resume token starts the relay's
 * configured window.
 */
#include "relay/departure.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "relay/documents.hpp"
#include "relay/shared_folder.hpp"
#include "relay/uploads.hpp"

namespace velmora {

void depart(Relay& relay, std::uint16_t peer, PeerOutbox& outbox) {
  outbox.close();
  // An upload cut off with the connection never completes: its temporary file goes now.
  if (auto folder = current_share(relay)) discard_peer_uploads(*folder, peer);
  relay.unregister_outbox(peer);
  leave_documents(relay.documents(), peer);
  relay.apply([&](Room& room) {
    return leave_room(room, peer, SteadyClock::now(), relay.settings().resume_window);
  });
  spdlog::info("peer {} left", peer);
}

boost::asio::awaitable<void> run_then_depart(Relay& relay, std::uint16_t peer, PeerOutbox& outbox,
                                             boost::asio::awaitable<void> session) {
  std::exception_ptr failure;
  try {
    // Any exception is held rather than propagated, so that the departure below always runs.
    co_await std::move(session);
  } catch (...) {
    failure = std::current_exception();
  }
  depart(relay, peer, outbox);
  // The departure happens before the rethrow, so a failed session still leaves the room.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora
