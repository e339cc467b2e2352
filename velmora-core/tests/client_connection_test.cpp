// The client's connection attempt against a small scripted relay on 127.0.0.1, over ws:// and
// over wss://.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "client/connection.hpp"
#include "client/ws_url.hpp"
#include "crypto/join_proof.hpp"
#include "crypto/secrets.hpp"
#include "platform/network_interfaces.hpp"
#include "support/client_fake_relay.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

/// What the scripted relay does after reading the Join.
struct Script {
  // Protocol version, session name, whether the hello accepts, and the refusal text when it
  // doesn't.
  ServerHello hello{PROTOCOL_VERSION, "Scripted", true, ""};
  std::vector<ServerMessage> replies;
  bool close_after = false;             ///< close instead of going silent
  std::optional<FakeEnding> turn_away;  ///< ends the connection so before the handshake
};

/// What the scripted relay saw.
struct Seen {
  std::optional<client::Join> join;
  bool proof_valid = false;
};

/// Plays the script as the relay would, on one accepted connection.
net::awaitable<void> scripted_relay(FakePeer& peer, HostKeypair keys, Bytes32 secret, Script script,
                                    std::shared_ptr<std::promise<Seen>> seen) {
  // Stays empty, with no Join and no valid proof, when the relay turns the client away or refuses
  // the hello.
  Seen result;
  if (script.turn_away) {
    // Set before ending, so an attempt that asked for what was seen doesn't wait its full 20 s.
    seen->set_value(result);
    co_await end_connection(peer, *script.turn_away);
    co_return;
  }
  auto hello = co_await respond_handshake(peer, keys, script.hello);
  if (!hello) co_return;
  if (script.hello.ok) {
    auto message = co_await read_client_message(peer);
    if (!message) co_return;
    // The first message after the handshake is taken to be the Join.
    result.join = std::get<client::Join>(*message);
    result.proof_valid =
        result.join->auth &&
        check_auth_tag(secret, channel_handshake_hash(peer.channel), *result.join->auth);
    for (const auto& reply : script.replies) {
      // A text frame goes before each reply; the client is expected to skip it and still read the
      // reply.
      const std::string text = "text frames are skipped";
      co_await write_frame(
          peer, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
      co_await send_server_message(peer, reply);
    }
  }
  seen->set_value(result);
  if (script.close_after) {
    co_await end_connection(peer, FakeEnding::WebSocketClose);
    co_return;
  }
  // Blocks until the client goes, so a silent script holds the connection open; the "no answer in
  // time" case relies on that.
  co_await read_frame(peer);  // silent until the client goes
}

/// The attempt over ws:// (false) and over wss:// (true).
class ClientConnect : public ::testing::TestWithParam<bool> {
 protected:
  ClientConnect() {
    // For wss the relay gets a fresh certificate and its PEM is written out so the request can
    // trust it through `ca_file`; for ws the certificate stays empty.
    if (GetParam()) {
      certificate = make_test_certificate({});
      ca_file = dir.write("ca.pem", certificate->cert_pem);
    }
    relay.emplace(certificate);
  }

  /// Runs one attempt against the script; gives the attempt's result and what the relay saw.
  Result<Joined, ClientError> attempt(Script script, JoinRequest request, Seen* seen = nullptr) {
    // Shared with the relay's coroutine, which may outlive this attempt.
    auto seen_promise = std::make_shared<std::promise<Seen>>();
    auto seen_future = seen_promise->get_future();
    // Each attempt replaces what the relay serves, so one fixture can play several scripts.
    relay->serve([this, script, seen_promise](FakePeer& peer) {
      return scripted_relay(peer, relay->keys(), secret, script, seen_promise);
    });
    auto joined = client.run(connect_session(std::move(request)), 10s);
    // Waited for only when the caller wants it, and for at most 20 s.
    if (seen && seen_future.wait_for(20s) == std::future_status::ready) *seen = seen_future.get();
    return joined;
  }

  JoinRequest request() const {
    JoinRequest r = fake_request(*relay);
    r.secret = secret;
    if (GetParam()) r.ca_file = ca_file;
    return r;
  }

  TempDir dir;
  std::filesystem::path ca_file;
  std::optional<TestCertificate> certificate;
  std::optional<FakeRelay> relay;
  ClientRuntime client;
  // A fresh random secret per fixture, used both in the request and in the relay's check of the
  // proof.
  Bytes32 secret = random_bytes_32();
};

INSTANTIATE_TEST_SUITE_P(WsAndWss, ClientConnect, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(ClientConnect, JoinsAndSignsInWithTheLinkProof) {
  Script script;
  // Two Pending messages before the Welcome; `on_pending` collects their texts in order.
  script.replies = {server::Pending{"one"}, server::Pending{"two"}, fake_welcome()};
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
  // The test expects both counters to read zero right after joining.
  EXPECT_EQ(joined->sender.msgs(), 0u);
  EXPECT_EQ(joined->receiver.bytes(), 0u);
}

TEST_P(ClientConnect, FailuresAndTheirTexts) {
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
  // 70000 characters, so the message arrives in two frames.
  denied.replies = {server::Denied{std::string(70000, 'd')}};  // arrives in two frames
  Script unexpected_reply;
  unexpected_reply.replies = {server::PeerLeft{4}};
  Script silent;
  Script closes;
  closes.close_after = true;
  Script turned_away;
  turned_away.turn_away = FakeEnding::TryAgainLater;
  Script closed_with_text;
  closed_with_text.turn_away = FakeEnding::CloseWithText;
  const Case cases[] = {
      {"refusing hello", refused_hello, same, "the host refused: session is full (32 people)"},
      {"denied in two frames", denied, same, "the host refused: " + std::string(70000, 'd')},
      {"unexpected reply", unexpected_reply, same,
       "the host refused: unexpected reply PeerLeft { id: 4 }"},
      {"no answer in time", silent, [](JoinRequest& r) { r.decision_timeout = 200ms; },
       "the host refused: the host didn't answer in time"},
      {"closed", closes, same, "connection closed"},
      // The relay's own words before the handshake could be anyone's: only the status counts.
      {"turned away before the handshake", turned_away, same,
       "connection closed: too many sign-ins from your address; try again in a few seconds"},
      {"closed with a text", closed_with_text, same, "connection closed"},
  };
  // Each case is a fresh attempt against the same relay with its own script and request change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request();
    c.change(r);
    auto joined = attempt(c.script, r);
    ASSERT_FALSE(joined);
    const std::string text = describe(joined.error());
    // The size plus the first 80 characters, so a failure over the 70000-character text stays
    // readable.
    EXPECT_EQ(text.size(), c.expected.size());
    EXPECT_EQ(text.substr(0, 80), c.expected.substr(0, 80));
  }
}

TEST_P(ClientConnect, WithoutASecretTheJoinCarriesNoProof) {
  Script script;
  script.replies = {fake_welcome()};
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
  EXPECT_EQ(describe(ClientError::closed("try later")), "connection closed: try later");
}

TEST(WsUrl, Parse) {
  struct Case {
    const char* input;
    std::optional<WsUrl> expected;
  };
  // Defaults shown: port 443 for wss and 80 for ws, target "/" when none is given, IPv6 brackets
  // dropped; an empty host, port 0, port 70000 and an empty port are all refused.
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

TEST(WsUrl, ThisComputerIsNamedByLoopbackAndItsAdaptersAddresses) {
  struct Case {
    std::string url;
    bool here;
  };
  std::vector<Case> cases = {
      {"ws://127.0.0.1:47777/", true},  {"ws://127.8.9.10:1", true},
      {"ws://[::1]:9000/", true},       {"ws://[::ffff:127.0.0.1]:9000/", true},
      {"ws://localhost:47777", true},   {"wss://abc.trycloudflare.com", false},
      {"ws://192.0.2.1:47777/", false},  // a documentation address: nobody's adapter
      {"ws://mypc.local:47777", false}, {"not a url", false},
  };
  // Each address of this computer's adapters.
  const auto adapters = platform::adapter_addresses();
  // When the adapter list can't be read, only the fixed cases run; only IPv4 adapters are added.
  for (const auto& adapter : adapters ? *adapters : std::vector<platform::AdapterAddress>()) {
    if (!adapter.ipv4) continue;
    const auto& b = adapter.bytes;
    cases.push_back({fmt::format("ws://{}.{}.{}.{}:47777/", b[0], b[1], b[2], b[3]), true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_reaches_this_computer(c.url), c.here);
  }
}

}  // namespace
}  // namespace velmora
