// The client's WebSocket over TLS (wss://), once open: reads, writes, the close.

#include "client/client_socket_tls.hpp"

namespace velmora {

using namespace socket_ops;

// Each function forwards to the shared template in socket_ops, so this file alone instantiates the
// TLS stream's reads, writes, close and deadline.
net::awaitable<boost::system::error_code> write_binary(TlsSocket& socket, ByteSpan bytes) {
  return socket_ops::write_binary(socket.ws, bytes);
}

net::awaitable<Result<ByteSpan, ClientError>> read_binary(TlsSocket& socket) {
  // The payload points into socket.buffer, which the next read clears, so it stays valid only
  // until then.
  return socket_ops::read_binary(socket.ws, socket.buffer);
}

net::awaitable<boost::system::error_code> close_socket(TlsSocket& socket) {
  return socket_ops::close(socket.ws);
}

void shut_socket(TlsSocket& socket) {
  shut(socket.ws);
}

void set_socket_deadline(TlsSocket& socket,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  set_deadline(socket.ws, deadline);
}

}  // namespace velmora
