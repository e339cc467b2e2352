#pragma once
// The fake relay's WebSocket, over TCP or TLS, behind plain functions: each stream's Beast code
// is compiled in files of its own (fake_relay_plain.cpp; fake_relay_tls_accept.cpp,
// fake_relay_tls_upgrade.cpp and fake_relay_tls_io.cpp), so that no compile step instantiates
// both, nor the whole TLS server.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "async/coro.hpp"
#include "proto/wire.hpp"

namespace velmora::testing {

namespace net = boost::asio;
using namespace std::chrono_literals;

/// How the fake ends a connection.
enum class FakeEnding {
  WebSocketClose,  ///< a WebSocket close, answered
  TlsClose,        ///< a TLS close, then the TCP end, without a WebSocket close (TCP end on ws)
  TcpEnd,          ///< the TCP end alone: over TLS, a stream cut off without its close
  TryAgainLater,   ///< a WebSocket close with status 1013, as a relay turning a joiner away
  CloseWithText,   ///< a WebSocket close whose reason is a text of anyone's choosing
};

/// A server WebSocket over TCP, with the buffer it reads into.
struct FakePlainStream;
/// A server WebSocket over TLS, with the buffer it reads into.
struct FakeTlsStream;

struct FakeSocket {
  std::shared_ptr<FakePlainStream> plain;
  std::shared_ptr<FakeTlsStream> tls;
};

/// Accepts the WebSocket (binary, messages up to 64 MiB) over `socket`; false on a failure.
net::awaitable<bool> accept_plain(FakeSocket& socket, net::ip::tcp::socket tcp);
/// The TLS handshake (5 s at most), then the WebSocket accept as above.
net::awaitable<bool> accept_tls(FakeSocket& socket, net::ip::tcp::socket tcp,
                                net::ssl::context& tls);

net::awaitable<std::optional<Bytes>> read_frame(FakePlainStream& stream);
net::awaitable<std::optional<Bytes>> read_frame(FakeTlsStream& stream);
net::awaitable<bool> write_frame(FakePlainStream& stream, ByteSpan bytes, bool text);
net::awaitable<bool> write_frame(FakeTlsStream& stream, ByteSpan bytes, bool text);
net::awaitable<void> end_connection(FakePlainStream& stream, FakeEnding ending);
net::awaitable<void> end_connection(FakeTlsStream& stream, FakeEnding ending);

/// Shuts and closes the TCP socket.
void close_tcp(net::ip::tcp::socket& socket);

}  // namespace velmora::testing
