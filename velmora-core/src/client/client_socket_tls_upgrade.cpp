// The client's WebSocket over TLS (wss://): the WebSocket upgrade over the open TLS stream.

#include "client/client_socket_tls.hpp"

namespace velmora {

using namespace socket_ops;

net::awaitable<Result<void, ClientError>> upgrade_tls(TlsSocket& socket, const WsUrl& url) {
  return socket_ops::upgrade(socket.ws, url);
}

}  // namespace velmora
