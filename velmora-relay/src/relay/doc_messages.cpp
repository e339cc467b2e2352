// The session's document messages. Opens and updates run in the lane of their path, so that one
// document's work keeps its order, while the peer's reader waits: a large state or a costly
// update holds up only that document and its sender, never another document's work, the
// network workers or the room.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "relay/blocking_pool.hpp"
#include "relay/documents.hpp"
#include "relay/peer_hooks.hpp"

namespace velmora {

namespace {

// The document work of one message, run on the pool.
struct DocumentJob {
  std::weak_ptr<Relay> relay;
  std::shared_ptr<PeerOutbox> outbox;
  std::uint16_t peer = 0;
  Role role = Role::Viewer;
  ClientMessage message;

  bool operator()() {
    auto strong = relay.lock();
    if (!strong) return false;
    // A peer whose outbox has closed or is finishing has left, or is being removed.
    DocSender sender{peer, role, [this] { return outbox->pending().has_value(); }};
    DocOutput deliver = [&strong](Envelopes envelopes) { strong->route(std::move(envelopes)); };
    if (auto* open = std::get_if<client::DocOpen>(&message)) {
      open_document(strong->documents(), sender, *open, deliver);
    } else if (auto* update = std::get_if<client::DocUpdate>(&message)) {
      update_document(strong->documents(), sender, *update, deliver);
    }
    return true;
  }
};

}  // namespace

boost::asio::awaitable<std::optional<ClientMessage>> handle_document_message(
    PeerSession& session, ClientMessage message) {
  if (auto* close = std::get_if<client::DocClose>(&message)) {
    close_document(session.relay->documents(), session.peer, close->path);
    co_return std::nullopt;
  }
  const std::string* path = nullptr;
  if (auto* open = std::get_if<client::DocOpen>(&message)) path = &open->path;
  if (auto* update = std::get_if<client::DocUpdate>(&message)) path = &update->path;
  if (!path) co_return message;
  std::string lane = *path;
  const Role role = session.relay->read(
      [peer = session.peer](const Room& room) { return peer_role(room, peer); });
  DocumentJob job{session.relay, session.outbox, session.peer, role, std::move(message)};
  co_await run_blocking_in_lane(std::move(lane), std::move(job));
  co_return std::nullopt;
}

}  // namespace velmora
