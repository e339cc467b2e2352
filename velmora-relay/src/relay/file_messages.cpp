#include <variant>

#include "relay/peer_hooks.hpp"
#include "relay/routing.hpp"

namespace velmora {

boost::asio::awaitable<std::optional<ClientMessage>> handle_file_message(PeerSession& session,
                                                                         ClientMessage message) {
  if (std::holds_alternative<client::ListFiles>(message)) {
    // No folder is shared until the file-sharing code sets one up.
    session.outbox->push(encode_shared(server::FilesOff{"this host isn't sharing project files"}),
                         Lane::ordered());
    co_return std::nullopt;
  }
  if (auto* get = std::get_if<client::GetFile>(&message)) {
    queue_download(session, std::move(get->path));
    co_return std::nullopt;
  }
  if (std::holds_alternative<client::PutFile>(message) ||
      std::holds_alternative<client::DeleteFile>(message)) {
    co_return std::nullopt;
  }
  co_return message;
}

boost::asio::awaitable<bool> serve_download(PeerSession& session, std::string path) {
  session.outbox->push(encode_shared(server::FileGone{std::move(path)}), Lane::ordered());
  co_return true;
}

}  // namespace velmora
