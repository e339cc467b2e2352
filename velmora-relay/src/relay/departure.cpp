#include "relay/departure.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/admission.hpp"
#include "relay/room_messages.hpp"
#include "relay/routing.hpp"
#include "relay/shared_folder.hpp"
#include "relay/uploads.hpp"

namespace velmora {

namespace net = boost::asio;

namespace {

// Waits, then gives a still-unanswered snapshot request to someone else.
net::awaitable<void> snapshot_request_watchdog(std::shared_ptr<Relay> relay, std::string path,
                                               std::uint32_t req) {
  net::steady_timer timer(relay->executor, relay->settings.snapshot_timeout);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  Envelopes retried;
  {
    std::lock_guard lock(relay->room_mutex);
    retried = retry_snapshot_request(relay->room, path, req);
  }
  watch_snapshot_requests(*relay, retried);
  route_messages(*relay, std::move(retried));
}

}  // namespace

void depart(Relay& relay, std::uint16_t peer, PeerOutbox& outbox) {
  outbox.close();
  // An upload cut off with the connection never completes: its temporary file goes now.
  if (auto folder = current_share(relay)) discard_peer_uploads(*folder, peer);
  {
    std::lock_guard lock(relay.outboxes_mutex);
    relay.outboxes.erase(peer);
  }
  Envelopes envelopes;
  {
    std::lock_guard lock(relay.room_mutex);
    envelopes = leave_room(relay.room, peer, SteadyClock::now(), relay.settings.resume_window);
  }
  watch_snapshot_requests(relay, envelopes);
  route_messages(relay, std::move(envelopes));
  spdlog::info("peer {} left", peer);
}

void watch_snapshot_requests(Relay& relay, const Envelopes& envelopes) {
  for (const auto& envelope : envelopes) {
    const auto* wanted = std::get_if<server::SnapshotWanted>(&envelope.message);
    if (!wanted) continue;
    std::shared_ptr<Relay> strong;
    {
      std::lock_guard lock(relay.self_mutex);
      strong = relay.self_ref.lock();
    }
    if (!strong) continue;
    auto executor = strong->executor;
    net::co_spawn(executor, snapshot_request_watchdog(std::move(strong), wanted->path, wanted->req),
                  net::detached);
  }
}

void forget_resume_entries(Room& room, const std::string& email) {
  std::erase_if(room.resume, [&](const auto& item) {
    return item.second.identity && item.second.identity->email == email;
  });
}

}  // namespace velmora
