/*
 * Sends each socket operation to whichever stream `open_socket` made, plain TCP or TLS, going by
 * which of the two shared pointers is set. `open_socket` picks the stream by the URL's scheme.
 * Every later call must come after it, and the stream-specific versions are defined per stream.
 */
#include "client/client_socket.hpp"

#include "base/fatal.hpp"

namespace velmora {

namespace net = boost::asio;

namespace {

// Calls `fn` with the socket's stream, plain or TLS.
template <class Fn>
decltype(auto) with_stream(ClientSocket& socket, Fn&& fn) {
  // Plain is tested first; opening sets only one of the two pointers, so the order never changes
  // which stream is used.
  if (socket.plain) return fn(*socket.plain);
  if (socket.tls) return fn(*socket.tls);
  // Before `open_socket` has run, neither pointer is set, so any use reaches fatal.
  fatal("a connection's WebSocket is used before it exists");
}

}  // namespace

net::awaitable<Result<void, ClientError>> open_socket(
    ClientSocket& socket, const net::any_io_executor& strand, const WsUrl& url,
    const std::optional<std::filesystem::path>& ca_file) {
  if (url.tls) return open_tls_socket(socket, strand, url, ca_file);
  return open_plain_socket(socket, strand, url);
}

net::awaitable<boost::system::error_code> write_binary(ClientSocket& socket, ByteSpan bytes) {
  // The lambda hands back the stream's own awaitable, which runs only when the caller awaits it.
  return with_stream(socket, [&](auto& stream) { return write_binary(stream, bytes); });
}

net::awaitable<Result<ByteSpan, ClientError>> read_binary(ClientSocket& socket) {
  return with_stream(socket, [](auto& stream) { return read_binary(stream); });
}

net::awaitable<boost::system::error_code> close_socket(ClientSocket& socket) {
  return with_stream(socket, [](auto& stream) { return close_socket(stream); });
}

void shut_socket(ClientSocket& socket) {
  with_stream(socket, [](auto& stream) { shut_socket(stream); });
}

void set_socket_deadline(ClientSocket& socket,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  with_stream(socket, [&](auto& stream) { set_socket_deadline(stream, deadline); });
}

}  // namespace velmora
