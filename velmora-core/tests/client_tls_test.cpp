// The client over wss:// against the fake relay with a certificate made for the run: how a
// stream's end reads, and how every way the TLS set-up or connection can fail is reported.

#include <gtest/gtest.h>

#include "support/client_fake_relay.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

/// The relay's side of each way a joined connection can end.
TEST(ClientTls, EveryEndOfTheStreamReadsAsConnectionClosed) {
  // Each case picks how the relay ends the stream, and whether it ends before the client's Join
  // has been answered.
  struct Case {
    const char* name;
    FakeEnding ending;
    bool before_welcome;  ///< end during the attempt instead of after it
  };
  const Case cases[] = {
      {"WebSocket close", FakeEnding::WebSocketClose, false},
      {"TLS close, then the TCP end", FakeEnding::TlsClose, false},
      {"TCP end without a TLS close", FakeEnding::TcpEnd, false},
      {"TCP end without a TLS close, while waiting for the decision", FakeEnding::TcpEnd, true},
  };
  // One certificate serves every case. Its cert_pem is written as the CA file that each request
  // names.
  const TestCertificate certificate = make_test_certificate({});
  testing::TempDir dir;
  const auto ca_file = dir.write("ca.pem", certificate.cert_pem);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay is made for each case.
    FakeRelay relay(certificate);
    relay.serve([&](FakePeer& peer) -> net::awaitable<void> {
      // Before the welcome, the relay answers the handshake and reads the Join. It then ends the
      // stream while connect_session still waits for the answer.
      if (c.before_welcome) {
        const ServerHello hello{PROTOCOL_VERSION, "F", true, ""};
        auto shaken = co_await respond_handshake(peer, relay.keys(), hello);
        if (!shaken) co_return;
        co_await read_client_message(peer);  // the Join
      } else {
        const bool welcomed = co_await welcome_client(peer, relay.keys());
        if (!welcomed) co_return;
        // After the welcome one Pong is sent, so the client's first receive gets a message and
        // only the second one meets the end.
        const ServerMessage pong = server::Pong{5};
        const bool sent = co_await send_server_message(peer, pong);
        if (!sent) co_return;
      }
      co_await end_connection(peer, c.ending);
    });
    ClientRuntime client;
    JoinRequest request = fake_request(relay);
    request.ca_file = ca_file;
    auto joined = client.run(connect_session(request));
    // An end before the welcome fails the join itself, with the same text as a later end.
    if (c.before_welcome) {
      ASSERT_FALSE(joined);
      EXPECT_EQ(describe(joined.error()), "connection closed");
      continue;
    }
    ASSERT_TRUE(joined) << describe(joined.error());
    auto pong = client.run(receive_message(joined->receiver));
    ASSERT_TRUE(pong) << describe(pong.error());
    EXPECT_TRUE(std::holds_alternative<server::Pong>(*pong));
    // Whether the relay closes the WebSocket, closes TLS first or only ends TCP, this receive
    // reports ClientError::Closed.
    auto end = client.run(receive_message(joined->receiver));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ClientError::Closed) << describe(end.error());
    EXPECT_EQ(describe(end.error()), "connection closed");
  }
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // Binding to port 0 lets the system choose a free port. The acceptor closes when the function
  // returns, so no listener is left on that port.
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

/// Each failure is one ConnectionFailed value with its layer's reason; nothing is thrown.
TEST(ClientTls, EveryFailureToConnectIsAConnectionFailedValue) {
  // Both certificates name relay.test but are made separately, so other.pem is not the authority
  // for the relay's certificate.
  const TestCertificate certificate = make_test_certificate({"relay.test"});
  const TestCertificate other = make_test_certificate({"relay.test"});
  testing::TempDir dir;
  const auto ca_file = dir.write("ca.pem", certificate.cert_pem);
  const auto other_ca = dir.write("other.pem", other.cert_pem);
  const auto not_pem = dir.write("not.pem", "this is no certificate\n");
  FakeRelay tls_relay(certificate);
  FakeRelay plain_relay;
  const std::string tls_port = std::to_string(tls_relay.port());

  struct Case {
    const char* name;
    std::string url;
    std::optional<std::filesystem::path> ca_file;
    std::string reason;  ///< what the text after "connection failed: " holds
  };
  // Each reason is a substring searched for in the described error. The cases cover the CA file,
  // certificate and name checks, TCP, the TLS handshake, host name length and the URL scheme.
  const Case cases[] = {
      {"certificate from an authority the system doesn't know", tls_relay.url(), std::nullopt,
       "certificate verify failed"},
      {"certificate from another authority", tls_relay.url(), other_ca,
       "certificate verify failed"},
      {"certificate for another host", "wss://localhost:" + tls_port + "/", ca_file,
       "hostname mismatch"},
      {"missing CA file", tls_relay.url(), dir.path() / "missing.pem",
       "couldn't read the certificate authorities in"},
      {"CA file that isn't PEM", tls_relay.url(), not_pem,
       "couldn't read the certificate authorities in"},
      {"nothing listening", "wss://127.0.0.1:" + std::to_string(closed_port()) + "/", ca_file,
       "refused"},
      {"a server that ends the TLS handshake",
       "wss://127.0.0.1:" + std::to_string(plain_relay.port()), ca_file, "stream truncated"},
      {"a host name too long for TLS", "wss://" + std::string(300, 'a') + ":" + tls_port + "/",
       ca_file, "can't be checked over TLS"},
      {"an address that isn't a URL", "https://127.0.0.1:" + tls_port, ca_file,
       "not a ws:// or wss:// address"},
  };
  // One runtime runs every case, so each failed attempt must leave it able to run the next one.
  ClientRuntime client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both relays are given a handler that returns at once for each attempt.
    tls_relay.serve([](FakePeer&) -> net::awaitable<void> { co_return; });
    plain_relay.serve([](FakePeer&) -> net::awaitable<void> { co_return; });
    JoinRequest request = fake_request(tls_relay);
    request.url = c.url;
    request.ca_file = c.ca_file;
    auto joined = client.run(connect_session(request));
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, ClientError::ConnectionFailed);
    const std::string text = describe(joined.error());
    EXPECT_TRUE(text.starts_with("connection failed: ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmora
