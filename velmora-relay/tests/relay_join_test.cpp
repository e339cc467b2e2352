// Joining a running relay with the real client: welcome, roster, comebacks, limits, refusals.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "relay/join_requests.hpp"
#include "support/relay_harness.hpp"

namespace velmora::testing {
namespace {

// Ids are handed out from 1 in join order, and a Welcome's roster lists the peers in that same
// order, so Bob's roster shows Ann first and himself last.
TEST(RelayJoin, TwoClientsGetWelcomeAndSeeEachOther) {
  RelayHarness h;
  Joined ann = h.must_join("Ann");
  EXPECT_EQ(ann.session, "Test Session");
  EXPECT_EQ(ann.you, 1);
  ASSERT_EQ(ann.roster.size(), 1u);
  EXPECT_EQ(ann.roster[0].name, "Ann");
  EXPECT_EQ(ann.roster[0].via, Via::Local);
  EXPECT_EQ(ann.roster[0].color, 0x1c7ed6u);
  // resumed stays false because this request carried no resume token.
  EXPECT_FALSE(ann.resumed);

  Joined bob = h.must_join("Bob");
  EXPECT_EQ(bob.you, 2);
  ASSERT_EQ(bob.roster.size(), 2u);
  EXPECT_EQ(bob.roster[0].name, "Ann");
  EXPECT_EQ(bob.roster[1].name, "Bob");

  auto joined = h.receive_until<server::PeerJoined>(ann);
  EXPECT_EQ(joined.peer.id, 2);
  EXPECT_EQ(joined.peer.name, "Bob");
  // A plain joiner comes in as Editor; the comeback test later relies on this default.
  EXPECT_EQ(joined.peer.role, Role::Editor);

  // A ping comes back to its sender only; presence goes to the others.
  ASSERT_TRUE(h.send(bob, client::Ping{300}));
  // The Pong carries back the same 300 the Ping sent.
  EXPECT_EQ(h.receive_until<server::Pong>(bob).t, 300u);
  ASSERT_TRUE(h.send(bob, client::Presence{{1, 2, 3}}));
  auto presence = h.receive_until<server::Presence>(ann);
  EXPECT_EQ(presence.from, 2);
  // The relay tags the presence with Bob's id 2 and passes its bytes on unchanged.
  EXPECT_EQ(presence.data, (Bytes{1, 2, 3}));

  // Leaving tells the others at once.
  ASSERT_TRUE(h.send(bob, client::Leave{}));
  EXPECT_EQ(h.receive_until<server::PeerLeft>(ann).id, 2);
  // The people count is checked through eventually, because Ann can see PeerLeft before the
  // relay's own count has dropped.
  EXPECT_TRUE(h.eventually([&] { return h.people() == 1; }));
}

TEST(RelayJoin, NewcomerGetsWelcomeFirstThenStoredStateAndPresence) {
  RelayHarness h;
  Joined ann = h.must_join("Ann");
  ASSERT_TRUE(h.send(ann, client::State{{7}}));
  ASSERT_TRUE(h.send(ann, client::Presence{{8}}));
  ASSERT_TRUE(h.send(ann, client::Ping{1}));
  h.receive_until<server::Pong>(ann);  // both records are in the room by now

  Joined bob = h.must_join("Bob");  // the attempt itself fails unless Welcome comes first
  // The stored State reaches Bob tagged with Ann's id 1, and her Presence comes after it.
  auto state = h.receive_until<server::State>(bob);
  EXPECT_EQ(state.from, 1);
  EXPECT_EQ(state.data, Bytes{7});
  auto presence = h.receive_until<server::Presence>(bob);
  EXPECT_EQ(presence.data, Bytes{8});
}

TEST(RelayJoin, ComebackWithinTheWindowKeepsTheRoleUnderANewId) {
  RelayHarness h;
  Joined watcher = h.must_join("Watcher");
  Joined ann = h.must_join("Ann");
  const Token16 token = ann.resume;
  // Ann's role is raised both on her live peer and in every resume entry that points at her, so
  // the final check sees Admin whichever record the relay keeps it in.
  h.change_room([&](Room& room) {
    room.peers[ann.you].role = Role::Admin;  // as if promoted
    for (auto& [t, entry] : room.resume) {
      if (entry.peer == ann.you) entry.role = Role::Admin;
    }
  });
  ASSERT_TRUE(h.send(ann, client::Leave{}));
  // Waiting for the watcher's PeerLeft makes sure the leave is handled before the comeback is
  // attempted.
  EXPECT_EQ(h.receive_until<server::PeerLeft>(watcher).id, ann.you);

  // request builds a fresh JoinRequest; the saved token is then put on it to make the join a
  // comeback.
  auto again = h.request("Ann");
  again.resume = token;
  auto back = h.join(again);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_TRUE(back->resumed);
  // A comeback gets a new id and a new token. Only the role carries over.
  EXPECT_NE(back->you, ann.you);
  EXPECT_NE(back->resume, token);
  // roster.back() is the joiner itself, because the newest peer is listed last.
  EXPECT_EQ(back->roster.back().role, Role::Admin);

  // The token worked once: used again it is ignored and the joiner comes in as new.
  auto reused = h.join(again);
  // A spent token is not a refusal. The join goes through as a first one, with the default Editor
  // role.
  ASSERT_TRUE(reused);
  EXPECT_FALSE(reused->resumed);
  EXPECT_EQ(reused->roster.back().role, Role::Editor);
}

TEST(RelayJoin, ComebackWhileTheOldConnectionIsOpenReplacesIt) {
  RelayHarness h;
  Joined watcher = h.must_join("Watcher");
  Joined ann = h.must_join("Ann");
  auto again = h.request("Ann");
  again.resume = ann.resume;
  auto back = h.join(again);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->resumed);
  // The watcher sees the old id leave before it sees the new id join.
  EXPECT_EQ(h.receive_until<server::PeerLeft>(watcher).id, ann.you);
  EXPECT_EQ(h.receive_until<server::PeerJoined>(watcher).peer.id, back->you);
  // The old connection is closed by the relay.
  while (true) {
    auto message = h.receive(ann);
    if (!message) break;
  }
  // The two who remain are the watcher and Ann's new connection.
  EXPECT_TRUE(h.eventually([&] { return h.people() == 2; }));
}

TEST(RelayJoin, TokenExpiresAfterTheResumeWindow) {
  auto settings = quick_settings();
  settings.resume_window = 300ms;
  RelayHarness h(settings);
  Joined ann = h.must_join("Ann");
  ASSERT_TRUE(h.send(ann, client::Leave{}));
  // The sleep starts only after the relay has handled the leave and the room is empty.
  ASSERT_TRUE(h.eventually([&] { return h.people() == 0; }));
  // 400 ms runs 100 ms past the 300 ms resume window set above.
  std::this_thread::sleep_for(400ms);
  auto again = h.request("Ann");
  again.resume = ann.resume;
  auto back = h.join(again);
  ASSERT_TRUE(back);
  // The expired token doesn't block the join; it only stops it from counting as a comeback.
  EXPECT_FALSE(back->resumed);
}

TEST(RelayJoin, ThePeopleLimitIsThirtyTwo) {
  RelayHarness h;
  std::vector<Joined> people;
  // The names P0 to P31 fill the room to exactly 32.
  for (int i = 0; i < 32; ++i) people.push_back(h.must_join(fmt::format("P{}", i)));
  auto refused = h.join(h.request("One too many"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Refused);
  EXPECT_EQ(describe(refused.error()), "the host refused: session is full (32 people)");

  // A comeback of someone still connected takes its place over, and the room stays at 32.
  auto again = h.request("P0");
  again.resume = people[0].resume;
  auto back = h.join(again);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_TRUE(back->resumed);
  EXPECT_EQ(h.people(), 32u);
  // P1 sees P0's old id leave, since P0's comeback took over that place.
  EXPECT_EQ(h.receive_until<server::PeerLeft>(people[1]).id, people[0].you);

  // Someone new is still refused, with the same text.
  auto still_full = h.join(h.request("Another"));
  ASSERT_FALSE(still_full);
  EXPECT_EQ(describe(still_full.error()), "the host refused: session is full (32 people)");
}

TEST(RelayJoin, RefusalsReachTheClientAsDenied) {
  struct Case {
    const char* name;
    // configure is applied to the room when the harness is built. change edits the request and can
    // also reach into the harness itself.
    std::function<void(Room&)> configure;
    std::function<void(JoinRequest&, RelayHarness&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"wrong secret", RelayHarness::open_room,
       [](JoinRequest& r, RelayHarness&) { r.secret = random_bytes_32(); },
       "invalid or expired invite link"},
      {"blocked account",
       [](Room& room) {
         // With ask off, the joiner is not held for approval as in the asked tests, so only the
         // ban stands in its way.
         room.policy.ask = false;
         room.policy.banned.insert("eve@example.com");
       },
       [](JoinRequest& r, RelayHarness& h) {
         // This verifier takes the id token's text as the identity as it stands, so the test can
         // present the banned address without a real sign-in.
         set_token_verifier(*h.relay,
                            [](const std::string& token) -> Result<GoogleIdentity, std::string> {
                              return GoogleIdentity{token, std::nullopt};
                            });
         r.id_token = "eve@example.com";
       },
       "the host has blocked this account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own harness, so one case's configuration never carries into the next.
    RelayHarness h(quick_settings(), c.configure);
    auto request = h.request("Eve");
    c.change(request, h);
    auto refused = h.join(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClientError::Refused);
    EXPECT_EQ(refused.error().detail, c.expected);
    // A refused joiner is never counted as a person.
    EXPECT_EQ(h.people(), 0u);
    h.must_join("Ann");  // and the relay goes on serving
  }
}

TEST(RelayJoin, WrongHostKeyFailsTheHandshake) {
  RelayHarness h;
  auto request = h.request("Ann");
  // The public half of a newly generated key doesn't match the relay's key. The attempt ends as
  // Closed, not as Refused.
  request.host_key = generate_host_keypair().public_key;
  auto failed = h.join(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientError::Closed);
  h.must_join("Ann");
}

TEST(RelayJoin, AskedJoinerWaitsForTheAnswer) {
  // With a nullptr configure the room keeps its fresh policy, so joiners must wait to be let in.
  RelayHarness h(quick_settings(), nullptr);  // ask on, as a fresh relay
  std::promise<std::string> pending_text;
  auto request = h.request("Ann");
  request.on_pending = [&](const std::string& text) { pending_text.set_value(text); };
  // The join runs on the harness's io executor, so the test thread stays free to inspect the
  // pending request and answer it.
  auto attempt = spawn_future(h.io.get_executor(), connect_session(request));
  auto text = pending_text.get_future();
  ASSERT_EQ(text.wait_for(20s), std::future_status::ready);
  const auto requests = pending_requests(*h.relay);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].name, "Ann");
  EXPECT_TRUE(requests[0].has_link);
  // The pending text carries the same code the relay lists with the request, so the joiner and
  // whoever answers can match them.
  EXPECT_EQ(text.get(), fmt::format("Waiting for the host or an admin to let you in. Your code is "
                                    "{} - they see it too.",
                                    requests[0].code));
  // The answer asks for Owner, yet the roster below shows Admin.
  EXPECT_TRUE(answer_join_request(*h.relay, requests[0].id, Role::Owner, false));
  ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready);
  auto joined = *attempt.get();
  ASSERT_TRUE(joined) << describe(joined.error());
  EXPECT_EQ(joined->roster.back().role, Role::Admin);
  // An admin sees the (now empty) request list and the blocked list after its Welcome.
  EXPECT_TRUE(h.receive_until<server::Requests>(*joined).requests.empty());
  EXPECT_TRUE(h.receive_until<server::Blocked>(*joined).emails.empty());
  // Its first message after the wait reaches the room.
  ASSERT_TRUE(h.send(*joined, client::Leave{}));
  EXPECT_TRUE(h.eventually([&] { return h.people() == 0; }));
}

TEST(RelayJoin, AskedJoinerDeclinedOrTimedOut) {
  RelayHarness h(quick_settings(), nullptr);
  auto request = h.request("Ann");
  auto attempt = spawn_future(h.io.get_executor(), connect_session(request));
  ASSERT_TRUE(h.eventually([&] { return pending_requests(*h.relay).size() == 1; }));
  // Answering with no role and the last flag set declines the request.
  EXPECT_TRUE(answer_join_request(*h.relay, pending_requests(*h.relay)[0].id, std::nullopt, true));
  auto declined = *attempt.get();
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().detail, "your request was declined");

  auto short_wait = quick_settings();
  short_wait.approval_timeout = 1s;
  RelayHarness quick(short_wait, nullptr);
  auto late = quick.join(quick.request("Ann"));  // nobody answers within the approval limit
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().detail, "the host didn't answer in time");
  // A request that timed out leaves the pending list.
  EXPECT_TRUE(pending_requests(*quick.relay).empty());
}

}  // namespace
}  // namespace velmora::testing
