// The fake relay's WebSocket over TLS: the accept of an upgrade request already read.

#include "support/fake_relay_tls.hpp"

namespace velmora::testing {

net::awaitable<bool> accept_upgrade(FakeTlsStream& stream, const FakeUpgradeRequest& request) {
  stream.ws.binary(true);
  stream.ws.read_message_max(64 * 1024 * 1024);
  // A blocking accept on the fake's own thread: its answer is one small write that the client
  // waits for, and Beast's asynchronous accept over TLS needs well over a gigabyte to compile.
  boost::beast::error_code ec;
  stream.ws.accept(request, ec);
  co_return !ec;
}

}  // namespace velmora::testing
