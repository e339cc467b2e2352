// The client's connection attempt against a small scripted relay on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "client/connection.hpp"
#include "client/ws_url.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/host_key.hpp"
#include "crypto/join_proof.hpp"
#include "crypto/secrets.hpp"
#include "proto/hello.hpp"

namespace velmora {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

/// What the scripted relay does after reading the Join.
struct Script {
  ServerHello hello{PROTOCOL_VERSION, "Scripted", true, ""};
  std::vector<ServerMessage> replies;
  bool close_after = false;  ///< close instead of going silent
};

/// What the scripted relay saw.
struct Seen {
  std::optional<client::Join> join;
  bool proof_valid = false;
};

/// Accepts one connection and plays the script as the relay would.
net::awaitable<void> scripted_relay(std::shared_ptr<tcp::acceptor> acceptor, HostKeypair keys,
                                    Bytes32 secret, Script script, std::promise<Seen>* seen) {
  auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
  if (ec) co_return;
  beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.binary(true);
  co_await ws.async_accept(use_tuple);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, use_tuple);
  HandshakeState handshake = noise_params(keys.private_key);
  auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  (void)read_message(handshake, ByteSpan(data, buffer.size()));
  auto second = *write_message(handshake, encode_server_hello(script.hello));
  co_await ws.async_write(net::buffer(second), use_tuple);
  Seen result;
  if (script.hello.ok) {
    SecureChannel channel = make_secure_channel(*into_transport(std::move(handshake)));
    buffer.clear();
    co_await ws.async_read(buffer, use_tuple);
    data = static_cast<const std::uint8_t*>(buffer.data().data());
    auto opened = open_frame(channel, ByteSpan(data, buffer.size()));
    auto message = decode_client_message(**opened);
    result.join = std::get<client::Join>(*message);
    result.proof_valid =
        result.join->auth &&
        check_auth_tag(secret, channel_handshake_hash(channel), *result.join->auth);
    for (const auto& reply : script.replies) {
      const std::string text = "text frames are skipped";
      ws.text(true);
      co_await ws.async_write(net::buffer(text), use_tuple);
      ws.binary(true);
      const auto frames = *seal_message(channel, encode_server_message(reply));
      for (const auto& frame : frames) {
        co_await ws.async_write(net::buffer(frame), use_tuple);
      }
    }
  }
  seen->set_value(result);
  if (script.close_after) {
    co_await ws.async_close(beast::websocket::close_code::normal, use_tuple);
    co_return;
  }
  buffer.clear();
  co_await ws.async_read(buffer, use_tuple);  // silent until the client goes
}

class ClientConnect : public ::testing::Test {
 protected:
  ClientConnect() {
    acceptor =
        std::make_shared<tcp::acceptor>(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    thread = std::thread([this] { io.run(); });
  }
  ~ClientConnect() override {
    guard.reset();
    io.stop();
    thread.join();
  }

  /// Runs one attempt against the script; gives the attempt's result and what the relay saw.
  Result<Joined, ClientError> attempt(Script script, JoinRequest request, Seen* seen = nullptr) {
    std::promise<Seen> seen_promise;
    net::co_spawn(io, scripted_relay(acceptor, keys, secret, std::move(script), &seen_promise),
                  net::detached);
    request.url = "ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
    auto wrapped = [](JoinRequest r) -> net::awaitable<std::optional<Result<Joined, ClientError>>> {
      co_return co_await connect_session(std::move(r));
    };
    auto future = net::co_spawn(io, wrapped(std::move(request)), net::use_future);
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "attempt hung";
      std::abort();
    }
    auto seen_future = seen_promise.get_future();
    if (seen && seen_future.wait_for(1s) == std::future_status::ready) *seen = seen_future.get();
    return std::move(*future.get());
  }

  JoinRequest request() const {
    JoinRequest r;
    r.host_key = keys.public_key;
    r.secret = secret;
    r.name = "Ann";
    return r;
  }

  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{io.get_executor()};
  std::shared_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  HostKeypair keys = generate_host_keypair();
  Bytes32 secret = random_bytes_32();
};

server::Welcome welcome() {
  server::Welcome w;
  w.you = 3;
  w.roster = {PeerInfo{3, "Ann", 0x1c7ed6, Via::Lan, std::nullopt, false, Role::Editor}};
  w.resume.fill(7);
  w.resumed = true;
  return w;
}

TEST_F(ClientConnect, JoinsAndSignsInWithTheLinkProof) {
  Script script;
  script.replies = {server::Pending{"one"}, server::Pending{"two"}, welcome()};
  std::vector<std::string> pending;
  auto r = request();
  r.id_token = "token";
  r.resume = Token16{};
  r.on_pending = [&](const std::string& text) { pending.push_back(text); };
  Seen seen;
  auto joined = attempt(script, r, &seen);
  ASSERT_TRUE(joined) << describe(joined.error());
  EXPECT_EQ(joined->session, "Scripted");
  EXPECT_EQ(joined->you, 3);
  EXPECT_TRUE(joined->resumed);
  EXPECT_EQ(joined->roster.size(), 1u);
  EXPECT_EQ(pending, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(seen.proof_valid);
  EXPECT_EQ(seen.join->name, "Ann");
  EXPECT_EQ(seen.join->id_token, std::optional<std::string>("token"));
  EXPECT_EQ(joined->sender.msgs, 0u);
  EXPECT_EQ(joined->receiver.bytes, 0u);
}

TEST_F(ClientConnect, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    Script script;
    std::function<void(JoinRequest&)> change;
    std::string expected;
  };
  const auto same = [](JoinRequest&) {};
  Script refused_hello;
  refused_hello.hello = {PROTOCOL_VERSION, "S", false, "session is full (32 people)"};
  Script denied;
  denied.replies = {server::Denied{std::string(70000, 'd')}};  // arrives in two frames
  Script unexpected_reply;
  unexpected_reply.replies = {server::PeerLeft{4}};
  Script silent;
  Script closes;
  closes.close_after = true;
  const Case cases[] = {
      {"refusing hello", refused_hello, same, "the host refused: session is full (32 people)"},
      {"denied in two frames", denied, same, "the host refused: " + std::string(70000, 'd')},
      {"unexpected reply", unexpected_reply, same,
       "the host refused: unexpected reply PeerLeft { id: 4 }"},
      {"no answer in time", silent, [](JoinRequest& r) { r.decision_timeout = 200ms; },
       "the host refused: the host didn't answer in time"},
      {"closed", closes, same, "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    c.change(r);
    auto joined = attempt(c.script, r);
    ASSERT_FALSE(joined);
    const std::string text = describe(joined.error());
    EXPECT_EQ(text.size(), c.expected.size());
    EXPECT_EQ(text.substr(0, 80), c.expected.substr(0, 80));
  }
}

TEST_F(ClientConnect, WithoutASecretTheJoinCarriesNoProof) {
  Script script;
  script.replies = {welcome()};
  auto r = request();
  r.secret.reset();
  Seen seen;
  ASSERT_TRUE(attempt(script, r, &seen));
  ASSERT_TRUE(seen.join);
  EXPECT_FALSE(seen.join->auth.has_value());
}

TEST(ClientError, Texts) {
  EXPECT_EQ(describe(ClientError::connection_failed("refused")), "connection failed: refused");
  EXPECT_EQ(describe(ClientError::encryption("bad tag")),
            "encryption failed (wrong host key?): bad tag");
  EXPECT_EQ(describe(ClientError::bad_message(DecodeError{DecodeErrorKind::BadBool})),
            "bad message: " + std::string(describe(DecodeError{DecodeErrorKind::BadBool})));
  EXPECT_EQ(describe(ClientError::closed()), "connection closed");
}

TEST(WsUrl, Parse) {
  struct Case {
    const char* input;
    std::optional<WsUrl> expected;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:47777", WsUrl{false, "127.0.0.1", 47777, "/"}},
      {"wss://abc.trycloudflare.com", WsUrl{true, "abc.trycloudflare.com", 443, "/"}},
      {"ws://host/path?x=1", WsUrl{false, "host", 80, "/path?x=1"}},
      {"ws://[::1]:9000/", WsUrl{false, "::1", 9000, "/"}},
      {"http://host", std::nullopt},
      {"ws://:80", std::nullopt},
      {"ws://host:0", std::nullopt},
      {"ws://host:70000", std::nullopt},
      {"ws://host:", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = parse_ws_url(c.input);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->tls, c.expected->tls);
    EXPECT_EQ(got->host, c.expected->host);
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->target, c.expected->target);
  }
}

}  // namespace
}  // namespace velmora
