// Join requests through real clients: the admins' lists, answers from an admin's editor, the
// queue limit, joiners that leave, and "always" for signed-in accounts.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include <functional>

#include "relay/join_requests.hpp"
#include "relay/policy.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace velmora::testing {
namespace {

// The host's own editor joins as Owner; everyone who comes without a link is asked about.
void owner_room(Room& room) {
  room.policy.local_owner = true;
}

// Tokens name the account: "ann@example.com" signs in as that account.
void accept_any_token(Relay& relay) {
  set_token_verifier(relay, [](const std::string& token) -> Result<GoogleIdentity, std::string> {
    return GoogleIdentity{token, "Account " + token};
  });
}

using Attempt = std::future<std::optional<Result<Joined, ClientError>>>;

struct AskedRoom {
  RelayHarness h;
  Joined owner = h.must_join("Host");

  explicit AskedRoom(RelaySettings settings = quick_settings()) : h(settings, owner_room) {
    h.receive_until<server::Requests>(owner);  // the admin lists after Welcome
    h.receive_until<server::Blocked>(owner);
  }

  // Starts a joiner without a link (always asked about) and waits until its request is listed.
  Attempt ask(std::string name, std::optional<std::string> token = {}) {
    const std::size_t before = pending_requests(*h.relay).size();
    auto request = h.request(std::move(name), false);
    request.id_token = std::move(token);
    auto attempt = spawn_future(h.io.get_executor(), connect_session(request));
    EXPECT_TRUE(h.eventually([&] { return pending_requests(*h.relay).size() == before + 1; }));
    return attempt;
  }

  // A raw joiner from the loopback address `from` that signs in (with the link when `secret` is
  // given) and gives the relay's first answer; `keep` holds its connection open afterwards.
  std::optional<ServerMessage> raw_ask(const std::string& from, std::optional<Bytes32> secret,
                                       std::vector<std::shared_ptr<RawJoiner>>& keep) {
    auto strand = net::make_strand(h.io);
    auto joiner = std::make_shared<RawJoiner>(strand, h.keys.public_key);
    keep.push_back(joiner);
    return h.run(
        [&]() -> net::awaitable<std::optional<ServerMessage>> {
          if (!co_await joiner->open(h.port(), false, from) || !co_await joiner->send_hello()) {
            co_return std::nullopt;
          }
          auto hello = co_await joiner->read_server_hello();
          if (!hello || !hello->ok) co_return std::nullopt;
          if (!co_await joiner->send(joiner->join_message(secret, "Raw " + from))) {
            co_return std::nullopt;
          }
          co_return co_await joiner->receive();
        }(),
        net::any_io_executor(strand));
  }

  // The next relay message for a raw joiner kept by `raw_ask`.
  std::optional<ServerMessage> raw_next(RawJoiner& joiner) {
    return h.run(joiner.receive(), joiner.get_executor());
  }

  static Result<Joined, ClientError> outcome(Attempt& attempt) {
    if (attempt.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the join attempt didn't end";
      std::abort();
    }
    return *attempt.get();
  }
};

TEST(JoinRequests, AdminsSeeEveryChangeOfTheListInIdOrder) {
  AskedRoom r;
  auto first = r.ask("Bea");
  auto one = r.h.receive_until<server::Requests>(r.owner).requests;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "Bea");
  EXPECT_FALSE(one[0].has_link);
  EXPECT_EQ(one[0].via, Via::Local);
  EXPECT_EQ(one[0].code.size(), 4u);
  auto second = r.ask("Cal");
  auto two = r.h.receive_until<server::Requests>(r.owner).requests;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].id, two[0].id + 1);
  EXPECT_EQ(two[1].name, "Cal");

  // The owner's editor answers: Bea comes in as a viewer, Cal is turned away.
  ASSERT_TRUE(r.h.send(r.owner, client::AnswerRequest{two[0].id, true, Role::Viewer, false}));
  auto bea = AskedRoom::outcome(first);
  ASSERT_TRUE(bea) << describe(bea.error());
  EXPECT_EQ(bea->roster.back().role, Role::Viewer);
  EXPECT_EQ(r.h.receive_until<server::Requests>(r.owner).requests.size(), 1u);
  ASSERT_TRUE(r.h.send(r.owner, client::AnswerRequest{two[1].id, false, Role::Editor, false}));
  auto cal = AskedRoom::outcome(second);
  ASSERT_FALSE(cal);
  EXPECT_EQ(cal.error().detail, "your request was declined");
  EXPECT_TRUE(r.h.receive_until<server::Requests>(r.owner).requests.empty());
}

TEST(JoinRequests, OnlyAdminsAnswerAndOnlyOnce) {
  AskedRoom r;
  Joined editor = r.h.must_join("Ed");  // local with a link: also Owner here; make it an editor
  r.h.set_role(editor.you, Role::Editor);
  auto waiting = r.ask("Bea");
  const std::uint32_t id = pending_requests(*r.h.relay).at(0).id;

  ASSERT_TRUE(r.h.send(editor, client::AnswerRequest{id, true, Role::Editor, false}));
  EXPECT_EQ(r.h.receive_until<server::NotAllowed>(editor).reason, "only admins can let people in");
  EXPECT_EQ(pending_requests(*r.h.relay).size(), 1u);

  EXPECT_TRUE(answer_join_request(*r.h.relay, id, Role::Owner, false));  // the host, first
  ASSERT_TRUE(r.h.send(r.owner, client::AnswerRequest{id, true, Role::Editor, false}));
  EXPECT_EQ(r.h.receive_until<server::NotAllowed>(r.owner).reason,
            "someone already answered that request");
  auto bea = AskedRoom::outcome(waiting);
  ASSERT_TRUE(bea);
  EXPECT_EQ(bea->roster.back().role, Role::Admin);  // Owner is given as Admin
}

TEST(JoinRequests, SeventeenthJoinerIsRefusedUntilOneLeaves) {
  auto settings = quick_settings();
  settings.max_linkless_requests_per_address = 16;  // all of them come from this one address
  AskedRoom r(settings);
  std::vector<Attempt> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(r.ask(fmt::format("W{}", i)));
  const std::uint32_t last_id = pending_requests(*r.h.relay).back().id;

  auto refused = r.h.join(r.h.request("Late", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "too many people are waiting to join; try again shortly");
  ASSERT_EQ(pending_requests(*r.h.relay).size(), 16u);

  // A refused joiner still took a request number.
  EXPECT_TRUE(
      answer_join_request(*r.h.relay, pending_requests(*r.h.relay)[0].id, std::nullopt, false));
  EXPECT_FALSE(AskedRoom::outcome(waiting[0]));
  auto again = r.ask("Late");
  EXPECT_EQ(pending_requests(*r.h.relay).back().id, last_id + 2);
  for (const auto& request : pending_requests(*r.h.relay)) {
    answer_join_request(*r.h.relay, request.id, std::nullopt, false);
  }
  for (std::size_t i = 1; i < waiting.size(); ++i) (void)AskedRoom::outcome(waiting[i]);
  (void)AskedRoom::outcome(again);
}

bool is_pending(const std::optional<ServerMessage>& message) {
  return message && std::holds_alternative<server::Pending>(*message);
}

std::string denial(const std::optional<ServerMessage>& message) {
  if (!message) return "nothing";
  auto* denied = std::get_if<server::Denied>(&*message);
  return denied ? denied->reason : debug_server_message(*message);
}

constexpr const char* queue_full = "too many people are waiting to join; try again shortly";

TEST(JoinRequests, RequestsWithoutALinkAreLimitedPerAddress) {
  AskedRoom r;
  std::vector<std::shared_ptr<RawJoiner>> keep;
  EXPECT_TRUE(is_pending(r.raw_ask("127.0.0.2", std::nullopt, keep)));
  EXPECT_TRUE(is_pending(r.raw_ask("127.0.0.2", std::nullopt, keep)));
  EXPECT_EQ(denial(r.raw_ask("127.0.0.2", std::nullopt, keep)), queue_full);
  EXPECT_TRUE(is_pending(r.raw_ask("127.0.0.3", std::nullopt, keep)));
  EXPECT_EQ(pending_requests(*r.h.relay).size(), 3u);
}

TEST(JoinRequests, AJoinerWithALinkIsNeverRefusedForRequestsWithoutOne) {
  AskedRoom r;
  // So that a joiner with the link from this computer is asked about, as one from the LAN is.
  edit_room_policy(*r.h.relay, [](Policy& policy) { policy.local_owner = false; });
  // Twenty joiners without a link, from twenty addresses: sixteen wait, four are refused.
  std::vector<std::shared_ptr<RawJoiner>> linkless;
  int waiting = 0;
  for (int i = 0; i < 20; ++i) {
    auto answer = r.raw_ask(fmt::format("127.0.0.{}", 10 + i), std::nullopt, linkless);
    if (is_pending(answer)) {
      ++waiting;
    } else {
      EXPECT_EQ(denial(answer), queue_full);
    }
  }
  EXPECT_EQ(waiting, 16);

  // A joiner with the link is queued; the newest request without one makes room and is told the
  // queue is full.
  std::vector<std::shared_ptr<RawJoiner>> linked;
  ASSERT_TRUE(is_pending(r.raw_ask("127.0.0.2", r.h.secret, linked)));
  EXPECT_EQ(denial(r.raw_next(*linkless[15])), queue_full);
  auto requests = pending_requests(*r.h.relay);
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_TRUE(requests.back().has_link);
  EXPECT_EQ(std::ranges::count_if(requests, [](const auto& q) { return q.has_link; }), 1);

  // And it is let in when the host answers.
  EXPECT_TRUE(answer_join_request(*r.h.relay, requests.back().id, Role::Editor, false));
  auto welcome = r.raw_next(*linked[0]);
  ASSERT_TRUE(welcome && std::holds_alternative<server::Welcome>(*welcome));
}

TEST(JoinRequests, TheQueueKeepsPlacesForJoinersWithALink) {
  IdleRelay idle;
  Relay& relay = *idle.relay;
  std::vector<std::shared_ptr<ApprovalSlot>> slots;  // the waiting joiners
  const QueueLimits limits{4, 2};
  auto offer = [&](bool has_link, const std::string& address, std::uint64_t ticket = 0) {
    slots.push_back(std::make_shared<ApprovalSlot>(idle.io.get_executor(), 1));
    PendingJoin request;
    request.id = relay.take_request_id();
    request.has_link = has_link;
    request.address = address;
    request.answer = slots.back();
    request.arrived = std::chrono::steady_clock::now() + std::chrono::seconds(request.id);
    return relay.queue_request(std::move(request), limits, ticket);
  };
  struct Case {
    const char* name;
    bool has_link;
    const char* address;
    QueueOutcome::Kind expected;
    std::optional<std::uint32_t> gave_way;  // the id of the request taken out for it
  };
  const Case cases[] = {
      {"without a link", false, "10.0.0.1", QueueOutcome::Queued, {}},
      {"a second from that address", false, "10.0.0.1", QueueOutcome::Queued, {}},
      {"a third from it", false, "10.0.0.1", QueueOutcome::AddressFull, {}},
      {"from another address", false, "10.0.0.2", QueueOutcome::Queued, {}},
      {"with a link from the full address", true, "10.0.0.1", QueueOutcome::Queued, {}},
      {"without a link, queue full", false, "10.0.0.3", QueueOutcome::Full, {}},
      {"with a link, queue full of others", true, "10.0.0.3", QueueOutcome::Queued, 4},
      {"and again", true, "10.0.0.3", QueueOutcome::Queued, 2},
      {"and again", true, "10.0.0.3", QueueOutcome::Queued, 1},
      {"with a link, the queue full of them", true, "10.0.0.4", QueueOutcome::Full, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = offer(c.has_link, c.address);
    EXPECT_EQ(outcome.kind, c.expected);
    ASSERT_EQ(outcome.gave_way.has_value(), c.gave_way.has_value());
    if (c.gave_way) {
      EXPECT_EQ(outcome.gave_way->id, *c.gave_way);
    }
  }
  // A connection that the intake dropped while it signed in isn't queued; one that still holds
  // its place gives it up.
  for (const auto& request : relay.waiting_requests()) relay.take_request(request.id);
  const auto dropped = relay.take_intake_place("10.0.0.5", [] {});
  relay.take_intake_place("10.0.0.5", [] {});
  ASSERT_TRUE(relay.free_intake_place(dropped));
  EXPECT_EQ(offer(false, "10.0.0.5", dropped).kind, QueueOutcome::Dropped);
  const auto held = relay.take_intake_place("10.0.0.6", [] {});
  EXPECT_EQ(offer(false, "10.0.0.6", held).kind, QueueOutcome::Queued);
  EXPECT_FALSE(relay.free_intake_place(held));
  EXPECT_EQ(relay.intake_places(), 1u);
}

TEST(JoinRequests, JoinerThatLeavesDisappearsFromTheList) {
  AskedRoom r;
  auto request = r.h.request("Bea", false);
  // A raw attempt that gives up while it waits: connect with a short decision limit (long
  // enough for a busy relay to list the request first).
  request.decision_timeout = 3s;
  auto attempt = spawn_future(r.h.io.get_executor(), connect_session(request));
  ASSERT_TRUE(r.h.eventually([&] { return pending_requests(*r.h.relay).size() == 1; }));
  const std::uint32_t id = pending_requests(*r.h.relay)[0].id;
  EXPECT_EQ(r.h.receive_until<server::Requests>(r.owner).requests.size(), 1u);
  (void)AskedRoom::outcome(attempt);  // gives up and closes its connection
  EXPECT_TRUE(r.h.receive_until<server::Requests>(r.owner).requests.empty());
  EXPECT_FALSE(answer_join_request(*r.h.relay, id, Role::Editor, false));
}

TEST(JoinRequests, WhatAJoinerSendsWithItsJoinEndsItsWait) {
  // Bytes that arrive in the same piece as the Join are read together with it; whatever they
  // are, the joiner has left, and its request goes at once rather than at the time limit.
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(RawJoiner&)> tail;
  };
  const Case cases[] = {
      {"ping", [](RawJoiner&) { return masked_frame(0x9, {}); }},
      {"close", [](RawJoiner&) { return masked_frame(0x8, {}); }},
      {"a message",
       [](RawJoiner& j) {
         std::vector<std::uint8_t> bytes;
         for (auto& frame : j.seal(client::Leave{})) {
           auto framed = masked_frame(0x2, frame);
           bytes.insert(bytes.end(), framed.begin(), framed.end());
         }
         return bytes;
       }},
  };
  AskedRoom r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto strand = net::make_strand(r.h.io);
    auto joiner = std::make_shared<RawJoiner>(strand, r.h.keys.public_key);
    const bool sent = r.h.run(
        [&]() -> net::awaitable<bool> {
          if (!co_await joiner->open(r.h.port()) || !co_await joiner->send_hello()) {
            co_return false;
          }
          auto hello = co_await joiner->read_server_hello();
          if (!hello || !hello->ok) co_return false;
          std::vector<std::uint8_t> bytes;
          for (auto& frame : joiner->seal(joiner->join_message(std::nullopt, "Bea"))) {
            auto framed = masked_frame(0x2, frame);
            bytes.insert(bytes.end(), framed.begin(), framed.end());
          }
          auto tail = c.tail(*joiner);
          bytes.insert(bytes.end(), tail.begin(), tail.end());
          co_return co_await joiner->send_raw(bytes);
        }(),
        net::any_io_executor(strand));
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.h.receive_until<server::Requests>(r.owner).requests.size(), 1u);
    const auto listed = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.h.receive_until<server::Requests>(r.owner).requests.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - listed, 2s);  // the time limit is 5 s
  }
}

TEST(JoinRequests, AlwaysLetsTheAccountInFromNowOn) {
  AskedRoom r;
  accept_any_token(*r.h.relay);
  auto waiting = r.ask("Bea", "bea@example.com");
  auto listed = pending_requests(*r.h.relay).at(0);
  EXPECT_EQ(listed.email, "bea@example.com");
  EXPECT_EQ(listed.name, "Account bea@example.com");
  EXPECT_TRUE(answer_join_request(*r.h.relay, listed.id, Role::Owner, true));
  auto bea = AskedRoom::outcome(waiting);
  ASSERT_TRUE(bea);
  auto policy = policy_snapshot(*r.h.relay);
  EXPECT_TRUE(policy.allow.contains("bea@example.com"));
  EXPECT_EQ(policy.roles.at("bea@example.com"), Role::Admin);

  // With a link the account now comes in without asking, as the role recorded for it.
  auto request = r.h.request("Bea again");
  request.id_token = "bea@example.com";
  // So that the link alone doesn't make an owner.
  edit_room_policy(*r.h.relay, [](Policy& policy) { policy.local_owner = false; });
  auto back = r.h.join(request);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(back->roster.back().role, Role::Admin);

  // "always" without an e-mail, or with a decline, changes nothing in the policy.
  auto guest = r.ask("Guest");
  EXPECT_TRUE(
      answer_join_request(*r.h.relay, pending_requests(*r.h.relay)[0].id, Role::Editor, true));
  ASSERT_TRUE(AskedRoom::outcome(guest));
  auto eve = r.ask("Eve", "eve@example.com");
  EXPECT_TRUE(
      answer_join_request(*r.h.relay, pending_requests(*r.h.relay)[0].id, std::nullopt, true));
  EXPECT_FALSE(AskedRoom::outcome(eve));
  EXPECT_EQ(policy_snapshot(*r.h.relay).allow, std::set<std::string>{"bea@example.com"});
}

TEST(JoinRequests, DemotedAdminGetsEmptyLists) {
  AskedRoom r;
  Joined second = r.h.must_join("Deputy");  // an owner too (local with link); make it Admin
  r.h.receive_until<server::Requests>(second);
  r.h.receive_until<server::Blocked>(second);
  r.h.change_room([&](Room& room) {
    room.peers[second.you].role = Role::Admin;
    room.policy.banned.insert("x@example.com");
  });
  auto waiting = r.ask("Bea");
  EXPECT_EQ(r.h.receive_until<server::Requests>(second).requests.size(), 1u);
  ASSERT_TRUE(r.h.send(r.owner, client::SetRole{second.you, Role::Editor}));
  EXPECT_EQ(r.h.receive_until<server::PeerUpdated>(second).peer.role, Role::Editor);
  EXPECT_TRUE(r.h.receive_until<server::Requests>(second).requests.empty());
  EXPECT_TRUE(r.h.receive_until<server::Blocked>(second).emails.empty());
  answer_join_request(*r.h.relay, pending_requests(*r.h.relay)[0].id, std::nullopt, false);
  (void)AskedRoom::outcome(waiting);
}

}  // namespace
}  // namespace velmora::testing
