// The fake relay's WebSocket over TLS: the TLS handshake and the upgrade request (the accept is
// in fake_relay_tls_upgrade.cpp, so that neither file instantiates both).

#include <boost/beast/http/read.hpp>

#include "support/fake_relay_tls.hpp"

namespace velmora::testing {

net::awaitable<bool> accept_tls(FakeSocket& socket, net::ip::tcp::socket tcp,
                                net::ssl::context& tls) {
  socket.tls = std::make_shared<FakeTlsStream>(std::move(tcp), tls);
  FakeTlsStream& stream = *socket.tls;
  auto& lowest = fake_ops::beast::get_lowest_layer(stream.ws);
  lowest.expires_after(5s);
  auto [shaken] =
      co_await stream.ws.next_layer().async_handshake(net::ssl::stream_base::server, use_tuple);
  if (shaken) co_return false;
  lowest.expires_never();
  FakeUpgradeRequest request;
  auto [read, n] = co_await boost::beast::http::async_read(stream.ws.next_layer(), stream.buffer,
                                                           request, use_tuple);
  if (read) co_return false;
  co_return co_await accept_upgrade(stream, request);
}

}  // namespace velmora::testing
