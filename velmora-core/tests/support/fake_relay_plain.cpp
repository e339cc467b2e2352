// The fake relay's WebSocket over TCP: the one file that instantiates it.

#include "support/fake_relay_ops.hpp"

namespace velmora::testing {

// Owns the WebSocket over a Beast tcp_stream together with the buffer reused for every read; the
// shared pointer in FakeSocket keeps it alive.
struct FakePlainStream {
  explicit FakePlainStream(net::ip::tcp::socket socket) : ws(std::move(socket)) {}

  fake_ops::websocket::stream<fake_ops::beast::tcp_stream> ws;
  fake_ops::beast::flat_buffer buffer;
};

// Errors are ignored, so a socket that the peer has already closed still ends without a throw.
void close_tcp(net::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The stream is stored in `socket.plain` before the accept starts, so the returned coroutine
// refers to a stream that outlives this call.
net::awaitable<bool> accept_plain(FakeSocket& socket, net::ip::tcp::socket tcp) {
  socket.plain = std::make_shared<FakePlainStream>(std::move(tcp));
  return fake_ops::accept(socket.plain->ws);
}

net::awaitable<std::optional<Bytes>> read_frame(FakePlainStream& stream) {
  return fake_ops::read_frame(stream.ws, stream.buffer);
}

net::awaitable<bool> write_frame(FakePlainStream& stream, ByteSpan bytes, bool text) {
  return fake_ops::write_frame(stream.ws, bytes, text);
}

net::awaitable<void> end_connection(FakePlainStream& stream, FakeEnding ending) {
  // Without TLS, a TLS close is the TCP end.
  if (fake_ops::closes_websocket(ending)) co_await fake_ops::close_websocket(stream.ws, ending);
  // Runs for every ending, after the WebSocket close when there is one.
  close_tcp(fake_ops::beast::get_lowest_layer(stream.ws).socket());
}

}  // namespace velmora::testing
