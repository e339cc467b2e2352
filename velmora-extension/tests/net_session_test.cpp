// A network handle driven as the VelmoraClient class drives it (commands in, events out)
// against the real velmora-host: joining by port, by link and by address, the events in their
// order, resume after a drop and after a host restart, refusals that aren't retried, the
// back-off, and a replaced session that can't touch its successor; and, against a relay in this
// process with a shortened allowance, a join turned away for its address.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <barrier>
#include <mutex>
#include <thread>

#include "base/rfc4648.hpp"
#include "client/connection.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "host/runtime.hpp"
#include "net/host_key_fetch.hpp"
#include "relay/intake.hpp"
#include "support/net_harness.hpp"
#include "textdoc/text_doc.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostRun;
using testing::NetClient;

// Walks the events from the newest back, so the most recent event of type E is returned, or
// nullptr when no event holds that alternative.
template <class E>
const E* last_of(const std::vector<NetEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* e = std::get_if<E>(&*it)) return e;
  }
  return nullptr;
}

// Serves as the predicate handed to wait_event, which matches a Welcome at any index from its
// starting point.
bool is_welcome(const NetEvent& event) {
  return std::holds_alternative<net_event::Welcome>(event);
}

// The whole text of a document delivery.
std::string delivered_text(const DocDelivery& delivery) {
  // Applies the delivery's bytes to a fresh empty document, so the result is the full text only
  // for a State delivery; a failed apply is recorded as a test failure but the document's text is
  // still returned.
  TextDoc doc = text_doc_new();
  EXPECT_TRUE(apply_remote_update(doc, delivery.data));
  return shadow_text(doc);
}

// Opens a document and waits for the relay's copy; its text.
std::optional<std::string> open_document(NetClient& client, const std::string& path,
                                         const std::string& text) {
  // A refused command, as when no session is installed, returns nullopt at once without waiting.
  if (!send_command(*client.handle, client::DocOpen{path, text})) return std::nullopt;
  std::optional<std::string> got;
  // Each poll drains every queued delivery, so Updates and deliveries for other paths are thrown
  // away; the latest State for this path wins. If wait_until gives up, got stays empty and the
  // caller sees nullopt.
  testing::wait_until([&] {
    for (auto& delivery : take_doc_deliveries(*client.handle)) {
      if (delivery.path == path && delivery.kind == DocDeliveryKind::State) {
        got = delivered_text(delivery);
      }
    }
    return got.has_value();
  });
  return got;
}

// Each test gets its own temporary root; editor_config is declared after root so root.path() is
// already valid when it is built, keeping client settings apart between tests.
struct NetSessionTest : ::testing::Test {
  testing::TempDir root;
  fs::path editor_config = root.path() / "editor";
};

TEST_F(NetSessionTest, JoinsTheLocalRelayByPortWithEventsInOrder) {
  HostRun host(root.path(), root.path() / "Game");
  NetClient client(testing::test_settings(editor_config));
  // Before any join, commands are refused rather than queued.
  EXPECT_FALSE(send_command(*client.handle, client::ListFiles{}));  // no session yet
  // A join call returns nullopt when the request is accepted for sending and an error string when
  // it is turned down on the spot.
  ASSERT_EQ(join_local(*client.handle, host.port, host.link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  std::vector<std::string> texts;
  // The text forms of everything heard so far, compared in order below.
  for (const auto& event : client.events) texts.push_back(testing::event_text(event));
  const auto you = me(*client.handle);
  ASSERT_TRUE(you);
  // (The relay then tells the owner its empty list of join requests.)
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(texts.begin(), texts.begin() + 4),
      (std::vector<std::string>{"connecting: Connecting...", "welcome " + std::to_string(*you),
                                "connected: ", "roster 1"}));
  // The Status already carries the session's name before the Welcome arrives.
  EXPECT_EQ(std::get<net_event::Status>(client.events[0]).session, "Game");
  EXPECT_EQ(std::get<net_event::Welcome>(client.events[1]).session, "Game");
  EXPECT_EQ(my_role(*client.handle), Role::Owner);
  EXPECT_EQ(net_stats(*client.handle).url, "ws://127.0.0.1:" + std::to_string(host.port) + "/");

  // Pings are answered; documents come back as deliveries; counters grow.
  ASSERT_TRUE(client.wait_event(
      [](const NetEvent& e) { return std::holds_alternative<net_event::Ping>(e); }));
  EXPECT_EQ(open_document(client, "res://a.gd", "extends Node\n"), "extends Node\n");
  NetStats stats = net_stats(*client.handle);
  EXPECT_GE(stats.msgs_in, 2u);
  EXPECT_GE(stats.msgs_out, 3u);  // status, presence, ping, DocOpen
  // Each incoming message must average more than 16 bytes, so bytes are counted apart from
  // messages.
  EXPECT_GT(stats.bytes_in, stats.msgs_in * 16);
  EXPECT_TRUE(stats.connected_since);

  // Leaving: the roster is cleared at once, then the task says "idle" and clears it too.
  const std::size_t before = client.events.size();
  stop_session(*client.handle);
  ASSERT_TRUE(client.wait_status(SessionState::Idle, "", before));
  EXPECT_EQ(me(*client.handle), std::nullopt);
  EXPECT_FALSE(send_command(*client.handle, client::ListFiles{}));
  EXPECT_TRUE(recent(*client.handle).empty());  // joins by port aren't remembered
}

TEST_F(NetSessionTest, JoinsByAddressWithTheFetchedKeyAfterApproval) {
  HostRun host(root.path(), root.path() / "Game");
  NetClient client(testing::test_settings(editor_config));
  const std::string addr = "127.0.0.1:" + std::to_string(host.port);
  // The address is padded with spaces and a newline; the HostKey event's addr must come back as
  // the bare address, so the input is trimmed.
  fetch_host_key(*client.handle, "  " + addr + "\n");
  auto fetched = client.wait_event(
      [](const NetEvent& e) { return std::holds_alternative<net_event::HostKey>(e); });
  ASSERT_TRUE(fetched);
  // Copies the event, since later pumps may grow client.events.
  const auto key = std::get<net_event::HostKey>(client.events[*fetched]);
  EXPECT_EQ(key.addr, addr);
  EXPECT_EQ(key.key, host.key_text());
  // Decodes the fetched text back into 32 bytes and recomputes its fingerprint, which must match
  // the one the fetch reported.
  EXPECT_EQ(key.fingerprint, host_key_fingerprint(*decode_key32(key.key)));
  // An empty error marks a successful fetch.
  EXPECT_EQ(key.error, "");

  ASSERT_EQ(join_addr(*client.handle, addr, key.key, "Bo", false), std::nullopt);
  // The client waits as Pending until the owner answers; its message mentions a code.
  auto pending = client.wait_status(SessionState::Pending);
  ASSERT_TRUE(pending);
  EXPECT_NE(std::get<net_event::Status>(client.events[*pending]).message.find("code"),
            std::string::npos);
  // While pending, the status names the session by the address joined, not yet by the host's name.
  EXPECT_EQ(std::get<net_event::Status>(client.events[*pending]).session, addr);
  // The host numbers join requests; this first request is 1, and the command is confirmed by
  // "ANSWERED 1".
  EXPECT_TRUE(host.command("accept 1", "ANSWERED 1"));
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  // An accepted request joins as Editor, unlike the local join in the first test, which becomes
  // Owner.
  EXPECT_EQ(my_role(*client.handle), Role::Editor);
  // Once welcomed, the session is named by the host ("Game") rather than by the address.
  EXPECT_EQ(std::get<net_event::Welcome>(client.events[*client.wait_event(is_welcome)]).session,
            "Game");
}

TEST_F(NetSessionTest, JoinErrorsLeaveTheRunningSessionAlone) {
  HostRun host(root.path(), root.path() / "Game");
  NetClient client(testing::test_settings(editor_config));
  ASSERT_EQ(join_local(*client.handle, host.port, host.link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  const std::string key = host.key_text();
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> join;
    std::string error;
  };
  // Every case fails synchronously with its message, so none of them may stop or replace the
  // running session.
  const Case cases[] = {
      {"not a link", [&] { return join_link(*client.handle, "hello", "A", false); },
       "not a Velmora link"},
      {"link without a key",
       [&] { return join_local(*client.handle, 1, "velmora://join?n=x#k=", "A", false); },
       "the link is missing host key"},
      {"42-character key",
       [&] { return join_addr(*client.handle, "1.2.3.4:5", key.substr(0, 42), "A", false); },
       "damaged host key"},
      {"44-character key",
       [&] { return join_addr(*client.handle, "1.2.3.4:5", key + "A", "A", false); },
       "damaged host key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.join(), c.error);
  }
  // Waiting, then pumping, collects any event a wrongly stopped session would have sent; the last
  // status must still be the connected one.
  std::this_thread::sleep_for(200ms);
  client.pump();
  EXPECT_TRUE(me(*client.handle));
  EXPECT_EQ(client.statuses().back(), "connected: ");
}

TEST_F(NetSessionTest, UnreachableAddressesEndTheSession) {
  boost::asio::io_context io;
  // Binds an ephemeral loopback port and closes it at once, leaving nothing listening there.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  // A fresh random key; connecting never gets as far as checking it.
  const Key32 key = generate_host_keypair().public_key;
  struct Case {
    const char* name;
    std::vector<std::string> lan;
    std::string message;
  };
  const std::string closed_url = "ws://127.0.0.1:" + std::to_string(closed_port) + "/";
  // An invite with no addresses fails before any attempt; one with only the closed port fails
  // naming the URL built from it.
  const Case cases[] = {
      {"no addresses", {}, "Couldn't reach the session: the invite has no addresses"},
      {"a closed port",
       {"127.0.0.1:" + std::to_string(closed_port)},
       "Couldn't reach the session: " + closed_url + " didn't answer"},
  };
  NetClient client(testing::test_settings(editor_config));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = client.events.size();
    // The same key fills both key slots of the link; only the list of addresses changes between
    // cases.
    InviteLink link{"Far", c.lan, {}, {}, key, key};
    ASSERT_EQ(join_link(*client.handle, encode_invite_link(link), "Ann", false), std::nullopt);
    // Counting from this round's first event keeps the previous round's Disconnected from
    // matching.
    auto ended = client.wait_status(SessionState::Disconnected, std::nullopt, from, 5s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(std::get<net_event::Status>(client.events[*ended]).message, c.message);
    EXPECT_EQ(std::get<net_event::Status>(client.events[*ended]).session, "Far");
  }
}

TEST_F(NetSessionTest, APeerThatNeverAnswersCantHoldTheAttempt) {
  boost::asio::io_context io;
  // Accepts TCP connections but never sends anything, so the WebSocket handshake gets no answer.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  std::vector<boost::asio::ip::tcp::socket> held;
  // Accepts at most two connections and keeps their sockets in held so they stay open; an accept
  // error ends the loop.
  std::thread accepting([&] {
    boost::system::error_code ec;
    for (int i = 0; i < 2 && !ec; ++i) held.push_back(silent.accept(ec));
  });
  auto settings = testing::test_settings(editor_config);
  // The 1 s limit shows up in the message as "no answer within 1 s".
  settings.attempt_answer_limit = 1s;
  NetClient client(settings);
  const std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const auto key = base64url_encode(generate_host_keypair().public_key);
  ASSERT_EQ(join_addr(*client.handle, addr, key, "Ann", false), std::nullopt);
  auto ended = client.wait_status(SessionState::Disconnected, std::nullopt, 0, 10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(std::get<net_event::Status>(client.events[*ended]).message,
            "Couldn't reach the session: connection failed: no answer within 1 s");
  // The acceptor is closed before joining the accepting thread; its close error is ignored.
  boost::system::error_code ignored;
  silent.close(ignored);
  accepting.join();
}

TEST_F(NetSessionTest, RefusalsEndTheSessionWithoutRetrying) {
  HostRun host(root.path(), root.path() / "Game");
  NetClient client(testing::test_settings(editor_config));
  const std::string addr = "127.0.0.1:" + std::to_string(host.port);

  // A link whose secret the host doesn't know.
  InviteLink forged = *parse_invite_link(host.link());
  // Flipping one bit of k gives a link the host didn't issue.
  forged.k[0] ^= 1;
  ASSERT_EQ(join_local(*client.handle, host.port, encode_invite_link(forged), "Ann", false),
            std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Disconnected, "invalid or expired invite link"));

  // A declined request.
  std::size_t from = client.events.size();
  // The second join comes from the same client right after the refusal, with a new request
  // numbered 1 by the host.
  ASSERT_EQ(join_addr(*client.handle, addr, host.key_text(), "Bo", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Pending, std::nullopt, from));
  EXPECT_TRUE(host.command("decline 1", "ANSWERED 1"));
  ASSERT_TRUE(client.wait_status(SessionState::Disconnected, "your request was declined", from));

  // A removal on a joined connection.
  from = client.events.size();
  ASSERT_EQ(join_addr(*client.handle, addr, host.key_text(), "Cy", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Pending, std::nullopt, from));
  // The host numbers this later request 2.
  EXPECT_TRUE(host.command("accept 2", "ANSWERED 2"));
  ASSERT_TRUE(client.wait_status(SessionState::Connected, std::nullopt, from));
  const auto you = me(*client.handle);
  ASSERT_TRUE(you);
  // Removes this client by the peer id its Welcome gave it.
  EXPECT_TRUE(host.command("remove " + std::to_string(*you), "ANSWERED"));
  ASSERT_TRUE(
      client.wait_status(SessionState::Disconnected, "you were removed from the session", from));

  // None of them is tried again.
  std::this_thread::sleep_for(2500ms);
  client.pump();
  const auto statuses = client.statuses(from);
  // The last status must still be the removal; statuses after it would mean a retry.
  EXPECT_EQ(statuses.back(), "disconnected: you were removed from the session");
  for (const auto& line : statuses) EXPECT_FALSE(line.starts_with("reconnecting")) << line;
}

TEST_F(NetSessionTest, AJoinTurnedAwayForItsAddressSaysWhy) {
  // A relay in this process whose addresses may start one handshake an hour, which a grinder
  // on this computer has spent (its wrong key fails the handshake once the relay took it).
  RelaySettings settings;
  // One handshake in a burst and one more per hour means the grinder's attempt spends this
  // address's whole allowance for the test.
  settings.max_burst_handshakes_per_address = 1;
  settings.handshake_interval_per_address = std::chrono::hours(1);
  auto runtime = start_host_runtime();
  ASSERT_TRUE(runtime);
  const HostKeypair keys = generate_host_keypair();
  const Bytes32 secret = random_bytes_32();
  // The relay runs on the runtime's io executor and binds an ephemeral loopback port.
  auto server = start_relay(relay_new("Near", secret, keys, (*runtime)->io->get_executor(),
                                      settings, connection_executors(**runtime)),
                            "127.0.0.1", 0);
  ASSERT_TRUE(server);
  const std::string address = "127.0.0.1:" + std::to_string(server->endpoint.port());
  // The grinder targets the right URL with a freshly generated host key, so its handshake fails
  // after the relay has counted it.
  JoinRequest grinder;
  grinder.url = "ws://" + address + "/";
  grinder.host_key = generate_host_keypair().public_key;
  // Yields true only when connect_session produced a connection.
  auto grind = [](JoinRequest request) -> boost::asio::awaitable<bool> {
    co_return (co_await connect_session(std::move(request))).has_value();
  };
  // use_future with get() blocks this thread until the coroutine on the runtime's io has finished.
  EXPECT_FALSE(
      boost::asio::co_spawn(*(*runtime)->io, grind(grinder), boost::asio::use_future).get());

  NetClient client(testing::test_settings(editor_config));
  // The link carries the relay's real key and secret, so only the spent allowance can turn this
  // join away.
  const InviteLink link{"Near", {address}, {}, {}, keys.public_key, secret};
  ASSERT_EQ(join_link(*client.handle, encode_invite_link(link), "Ann", false), std::nullopt);
  EXPECT_TRUE(client.wait_status(SessionState::Disconnected,
                                 "Couldn't reach the session: connection closed: too many sign-ins "
                                 "from your address; try again in a few seconds"));
  // The relay is stopped before the runtime shuts down, with 10 s allowed for that.
  server->stop();
  EXPECT_TRUE(shut_down_host_runtime(std::move(*runtime), std::chrono::seconds(10)));
}

TEST_F(NetSessionTest, DebugDropResumesTheSamePlace) {
  HostRun host(root.path(), root.path() / "Game");
  NetClient client(testing::test_settings(editor_config));
  ASSERT_EQ(join_local(*client.handle, host.port, host.link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  ASSERT_EQ(open_document(client, "res://a.gd", "one\n"), "one\n");

  const std::size_t from = client.events.size();
  // Zero is passed as the drop's argument; the status that follows reports the loss as the host no
  // longer answering.
  debug_drop(*client.handle, 0);
  auto lost = client.wait_status(SessionState::Reconnecting, std::nullopt, from);
  ASSERT_TRUE(lost);
  EXPECT_EQ(std::get<net_event::Status>(client.events[*lost]).message,
            "Connection lost (the host stopped answering). Reconnecting...");
  // Looks for the Welcome only after the loss, so the first session's Welcome can't match.
  auto back = client.wait_event(is_welcome, *lost);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<net_event::Welcome>(client.events[*back]).resumed);
  // The resumed Welcome gives back the same peer id the handle reports.
  EXPECT_EQ(me(*client.handle), std::get<net_event::Welcome>(client.events[*back]).you);
  EXPECT_EQ(my_role(*client.handle), Role::Owner);  // the place kept its role
  // One successful resume counts as one reconnect.
  EXPECT_EQ(net_stats(*client.handle).reconnects, 1u);
  // The shared copy kept the text; opening again gives it back.
  EXPECT_EQ(open_document(client, "res://a.gd", "ignored\n"), "one\n");
}

TEST_F(NetSessionTest, AHostRestartedWithinTheWindowIsJoinedAgain) {
  // Held by pointer so the host can be killed and a new one put in its place.
  auto host = std::make_unique<HostRun>(root.path(), root.path() / "Game");
  // The port is kept so the restarted host listens where the client keeps trying.
  const std::uint16_t port = host->port;
  auto settings = testing::test_settings(editor_config);
  // Shrinks the unit the client's waits are counted in, so each second of back-off passes in 100
  // ms.
  settings.second = 100ms;
  NetClient client(settings);
  ASSERT_EQ(join_local(*client.handle, port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  ASSERT_EQ(open_document(client, "res://a.gd", "before\n"), "before\n");

  const std::size_t from = client.events.size();
  // SIGKILL ends the host without a clean close, so the client only learns of it from the lost
  // connection.
  host->process->signal(SIGKILL);
  host->process->wait_exit();
  ASSERT_TRUE(client.wait_status(SessionState::Reconnecting, std::nullopt, from));
  // Waiting for a "Trying again in" status makes sure the restart happens during back-off, not
  // before the first retry.
  ASSERT_TRUE(client.wait_event(
      [](const NetEvent& e) {
        const auto* s = std::get_if<net_event::Status>(&e);
        return s && s->message.find("Trying again in") != std::string::npos;
      },
      from));
  // The new host uses the same directories and the kept port; the empty vector and nullptr are
  // passed as they stand.
  host = std::make_unique<HostRun>(root.path(), root.path() / "Game", std::vector<std::string>{},
                                   nullptr, port);
  // Counts from before the kill, so only a Welcome after the restart can match; 30 s allows for
  // the host to start.
  auto back = client.wait_event(is_welcome, from, 30s);
  ASSERT_TRUE(back) << testing::event_text(client.events.back());
  EXPECT_EQ(client.statuses(from).back(), "connected: ");
  EXPECT_EQ(net_stats(*client.handle).reconnects, 1u);
  // The new relay starts from the document the editor brings back.
  EXPECT_EQ(open_document(client, "res://a.gd", "before\n"), "before\n");
}

TEST_F(NetSessionTest, BackOffWaitsGrowToFifteenSecondsUntilTheWindowEnds) {
  auto host = std::make_unique<HostRun>(root.path(), root.path() / "Game");
  auto settings = testing::test_settings(editor_config);
  // With 2 ms per second, a 15 s wait takes 30 ms.
  settings.second = 2ms;  // the 600 s window passes in 1.2 s
  NetClient client(settings);
  ASSERT_EQ(join_local(*client.handle, host->port, host->link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  const std::size_t from = client.events.size();
  // Taken just before the kill, so the elapsed time covers the whole retry window.
  const auto lost_at = std::chrono::steady_clock::now();
  host->process->signal(SIGKILL);
  host->process->wait_exit();
  auto ended = client.wait_status(SessionState::Disconnected, std::nullopt, from, 30s);
  ASSERT_TRUE(ended);
  // The session may end only after the whole scaled window, 600 × 2 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - lost_at, 1200ms);

  const auto lines = client.statuses(from);
  ASSERT_GE(lines.size(), 4u);
  // The first line must be the initial loss report, before any wait.
  const std::string first = lines.front();
  ASSERT_TRUE(first.starts_with("reconnecting: Connection lost (")) << first;
  // "reconnecting: Connection lost (" is 31 characters and "). Reconnecting..." is 18, so for
  // "reconnecting: Connection lost (x). Reconnecting..." this yields "x".
  const std::string reason = first.substr(31, first.size() - 31 - 18);
  EXPECT_TRUE(first.ends_with("). Reconnecting...")) << first;
  std::vector<int> waits;
  // After the first line, statuses come in pairs: "Trying again in N" then "Reconnecting..."; the
  // final line, the disconnect, is left out of the pairs.
  for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
    const std::string prefix = "reconnecting: Connection lost (" + reason + "). Trying again in ";
    ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    // stoi reads the leading digits of the wait and stops at the unit after them.
    waits.push_back(std::stoi(lines[i].substr(prefix.size())));
    EXPECT_EQ(lines[i + 1], "reconnecting: Connection lost (" + reason + "). Reconnecting...");
  }
  ASSERT_GE(waits.size(), 6u);
  // The waits double from 1 s but the fifth is capped at 15 rather than 16.
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 6),
            (std::vector<int>{1, 2, 4, 8, 15, 15}));
  for (std::size_t i = 6; i < waits.size(); ++i) EXPECT_EQ(waits[i], 15);
  EXPECT_EQ(lines.back(), "disconnected: Connection lost (" + reason +
                              ") and the session couldn't be reached again: ws://127.0.0.1:" +
                              std::to_string(host->port) + "/ didn't answer");
  // After giving up, no peer id is left and the failed window adds no reconnect.
  EXPECT_EQ(me(*client.handle), std::nullopt);
  EXPECT_EQ(net_stats(*client.handle).reconnects, 0u);
}

TEST_F(NetSessionTest, AReplacedSessionCantTouchItsSuccessor) {
  HostRun host(root.path(), root.path() / "Game");
  NetClient client(testing::test_settings(editor_config));
  ASSERT_EQ(join_local(*client.handle, host.port, host.link(), "Ann", false), std::nullopt);
  ASSERT_TRUE(client.wait_status(SessionState::Connected));
  const std::size_t from = client.events.size();
  // A second join while connected replaces the first session.
  ASSERT_EQ(join_local(*client.handle, host.port, host.link(), "Ann", false), std::nullopt);
  auto welcome = client.wait_event(is_welcome, from);
  ASSERT_TRUE(welcome);
  // The host may list the old connection in the new Welcome until it has seen it end; then it
  // leaves the roster.
  auto texts = [&] {
    std::vector<std::string> out;
    for (std::size_t i = from; i < client.events.size(); ++i) {
      out.push_back(testing::event_text(client.events[i]));
    }
    return out;
  };
  auto rosters_in = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with("roster ")) out.push_back(line);
    }
    return out;
  };
  // Pumps until the latest roster lists just one peer, which means the host has seen the old
  // connection end.
  EXPECT_TRUE(testing::wait_until([&] {
    client.pump();
    const auto rosters = rosters_in(texts());
    return !rosters.empty() && rosters.back() == "roster 1";
  }));
  std::this_thread::sleep_for(1s);  // the old task has long ended
  client.pump();
  std::vector<std::string> after = texts();
  // What the first session heard (its ping's answer, the host's lists) before the second join
  // stopped it is its own.
  after.erase(after.begin(), std::find(after.begin(), after.end(), "roster 0"));
  // stop_session's empty roster, then the new session alone: no late "idle", no empty roster.
  ASSERT_GE(after.size(), 5u);
  // The leave's empty roster must be followed directly by the new session's opening statuses.
  EXPECT_EQ(
      std::vector<std::string>(after.begin(), after.begin() + 4),
      (std::vector<std::string>{"roster 0", "connecting: Connecting...",
                                testing::event_text(client.events[*welcome]), "connected: "}));
  const auto rosters = rosters_in(std::vector<std::string>(after.begin() + 4, after.end()));
  // The new session either lists one peer at once or first lists both connections and then one.
  EXPECT_TRUE(rosters == std::vector<std::string>{"roster 1"} ||
              rosters == (std::vector<std::string>{"roster 2", "roster 1"}))
      << ::testing::PrintToString(rosters);
  // An "idle" status here could only come from the replaced session's ending.
  for (const auto& line : client.statuses(from)) EXPECT_NE(line, "idle: ");
  EXPECT_TRUE(me(*client.handle));
  // The rejoined place is still the owner's.
  EXPECT_EQ(my_role(*client.handle), Role::Owner);
}

TEST_F(NetSessionTest, OverlappingJoinsAndLeavesLeaveTheCurrentSessionInstalled) {
  NetClient client(testing::test_settings(editor_config));
  const std::string key = base64url_encode(generate_host_keypair().public_key);
  // Joins from two threads at once (only a script calling from another thread could do this),
  // each pair followed by a check that the installed session is the one allowed to write.
  for (int round = 0; round < 150; ++round) {
    // Both threads pass the barrier together, so their calls overlap as closely as possible.
    std::barrier start(2);
    auto joiner = [&](bool leave_first) {
      start.arrive_and_wait();
      // Every third round the second thread leaves first, mixing a leave into the race.
      if (leave_first) stop_session(*client.handle);
      (void)join_addr(*client.handle, "127.0.0.1:1", key, "Ann", false);
    };
    // The same joiner runs on a second thread and on this one.
    std::thread other(joiner, round % 3 == 0);
    joiner(false);
    other.join();
    std::uint64_t installed = 0;
    {
      // The installed session is read under the handle's session mutex.
      std::lock_guard lock(client.handle->session_mutex);
      ASSERT_TRUE(client.handle->session);
      installed = client.handle->session->generation;
    }
    // Whichever join won, the installed session must be the generation the shared state treats as
    // current, or it couldn't write.
    ASSERT_EQ(installed, client.handle->shared->current_generation()) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora
