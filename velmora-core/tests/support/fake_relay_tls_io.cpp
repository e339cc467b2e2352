// The fake relay's WebSocket over TLS, once accepted: reads, writes and each way to end.

#include "support/fake_relay_tls.hpp"

namespace velmora::testing {

net::awaitable<std::optional<Bytes>> read_frame(FakeTlsStream& stream) {
  return fake_ops::read_frame(stream.ws, stream.buffer);
}

net::awaitable<bool> write_frame(FakeTlsStream& stream, ByteSpan bytes, bool text) {
  return fake_ops::write_frame(stream.ws, bytes, text);
}

net::awaitable<void> end_connection(FakeTlsStream& stream, FakeEnding ending) {
  auto& tcp = fake_ops::beast::get_lowest_layer(stream.ws);
  if (fake_ops::closes_websocket(ending)) {
    co_await fake_ops::close_websocket(stream.ws, ending);
  } else if (ending == FakeEnding::TlsClose) {
    tcp.expires_after(200ms);  // the TLS close then waits for an answer that never comes
    co_await stream.ws.next_layer().async_shutdown(use_tuple);
  }
  close_tcp(tcp.socket());
}

}  // namespace velmora::testing
