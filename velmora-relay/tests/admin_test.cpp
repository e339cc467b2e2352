// Admin actions through real clients and on a bare relay: role changes, the permission rules,
// removal with and without blocking, lifting blocks, and what everyone is told.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "relay/admin.hpp"
#include "relay/admission.hpp"
#include "relay/join_requests.hpp"
#include "relay/policy.hpp"
#include "relay/relay.hpp"
#include "support/relay_harness.hpp"
#include "support/room_fixture.hpp"
#include "support/saver_log.hpp"
#include "support/session_helpers.hpp"

namespace velmora::testing {
namespace {

// A session with the host's editor (Owner), an admin and two editors, each signed in with an
// account named after them.
struct Staffed {
  RelayHarness h{quick_settings(), [](Room& room) {
                   room.policy.ask = false;
                   room.policy.local_owner = true;
                 }};
  Joined host, ann, bob, cal;

  Staffed() {
    set_token_verifier(*h.relay,
                       [](const std::string& token) -> Result<GoogleIdentity, std::string> {
                         return GoogleIdentity{token, std::nullopt};
                       });
    host = join("Host", "host@example.com");
    // Only the first local joiner is the host's editor.
    edit_room_policy(*h.relay, [](Policy& policy) { policy.local_owner = false; });
    ann = join("Ann", "ann@example.com");
    bob = join("Bob", "bob@example.com");
    cal = join("Cal", std::nullopt);
    EXPECT_TRUE(set_peer_role(*h.relay, ann.you, Role::Admin));
    for (Joined* j : {&host, &ann, &bob, &cal}) drain(h, *j);
  }

  Joined join(std::string name, std::optional<std::string> token) {
    auto request = h.request(std::move(name));
    request.id_token = std::move(token);
    auto joined = h.join(request);
    if (!joined) throw std::runtime_error(describe(joined.error()));
    return std::move(*joined);
  }
};

TEST(AdminRoles, ChangeIsSeenByEveryoneAndStoredForTheAccount) {
  Staffed s;
  ASSERT_TRUE(s.h.send(s.ann, client::SetRole{s.bob.you, Role::Viewer}));
  for (Joined* j : {&s.host, &s.ann, &s.bob, &s.cal}) {
    auto updated = s.h.receive_until<server::PeerUpdated>(*j);
    EXPECT_EQ(updated.peer.id, s.bob.you);
    EXPECT_EQ(updated.peer.role, Role::Viewer);
  }
  auto policy = policy_snapshot(*s.h.relay);
  EXPECT_EQ(policy.roles.at("bob@example.com"), Role::Viewer);
  // The target is sent (empty) admin lists after the update.
  auto seen = drain(s.h, s.bob);
  ASSERT_EQ(only<server::Requests>(seen).size(), 1u);
  ASSERT_EQ(only<server::Blocked>(seen).size(), 1u);

  // The same role again changes nothing that others see.
  ASSERT_TRUE(s.h.send(s.ann, client::SetRole{s.bob.you, Role::Viewer}));
  drain(s.h, s.ann);
  EXPECT_TRUE(only<server::PeerUpdated>(drain(s.h, s.cal)).empty());
  EXPECT_EQ(only<server::Requests>(drain(s.h, s.bob)).size(), 1u);
}

TEST(AdminRoles, RefusalsFollowThePermissionRules) {
  Staffed s;
  s.h.set_role(s.cal.you, Role::Admin);  // a second admin
  struct Case {
    const char* name;
    Joined* actor;
    ClientMessage message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"editor changes a role", &s.bob, client::SetRole{s.ann.you, Role::Viewer},
       "only admins can do that"},
      {"editor removes", &s.bob, client::RemovePeer{s.ann.you, false}, "only admins can do that"},
      {"admin changes itself", &s.ann, client::SetRole{s.ann.you, Role::Editor},
       "you can't change your own role"},
      {"admin removes itself", &s.ann, client::RemovePeer{s.ann.you, false},
       "you can't change your own role"},
      {"admin changes the host", &s.ann, client::SetRole{s.host.you, Role::Editor},
       "the host can't be changed"},
      {"admin changes an admin", &s.ann, client::SetRole{s.cal.you, Role::Editor},
       "only the host can change other admins"},
      {"admin removes an admin", &s.ann, client::RemovePeer{s.cal.you, true},
       "only the host can change other admins"},
      {"someone made owner", &s.host, client::SetRole{s.bob.you, Role::Owner},
       "there's only one owner: the host"},
      {"target gone", &s.ann, client::SetRole{999, Role::Editor}, "they already left"},
      {"editor answers a request", &s.bob, client::AnswerRequest{1, true, Role::Editor, false},
       "only admins can let people in"},
      {"editor unblocks", &s.bob, client::Unblock{"x@example.com"},
       "only admins can unblock people"},
      {"unblock of an unblocked account", &s.ann, client::Unblock{"x@example.com"},
       "that account isn't blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.h.send(*c.actor, c.message));
    auto refused = only<server::NotAllowed>(drain(s.h, *c.actor));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].reason, c.expected);
  }
  EXPECT_EQ(list_peers(*s.h.relay).size(), 4u);
  // The host's editor may change another admin; the host itself can't change its own editor.
  ASSERT_TRUE(s.h.send(s.host, client::SetRole{s.cal.you, Role::Editor}));
  EXPECT_EQ(s.h.receive_until<server::PeerUpdated>(s.cal).peer.role, Role::Editor);
  EXPECT_EQ(set_peer_role(*s.h.relay, s.host.you, Role::Editor).error(),
            "the host can't be changed");
  EXPECT_EQ(remove_from_session(*s.h.relay, std::nullopt, s.host.you, false).error(),
            "the host can't be changed");
  EXPECT_EQ(set_peer_role(*s.h.relay, 999, Role::Editor).error(), "they already left");
}

TEST(AdminRemoval, BlockingRemovesTellsEveryoneAndKeepsTheAccountOut) {
  Staffed s;
  ASSERT_TRUE(s.h.send(s.ann, client::RemovePeer{s.bob.you, true}));
  EXPECT_EQ(s.h.receive_until<server::Denied>(s.bob).reason,
            "you were removed from the session and blocked");
  EXPECT_FALSE(s.h.receive(s.bob));  // then the connection ends
  // The blocked list goes out before the removed connection has ended.
  for (Joined* j : {&s.host, &s.ann}) {
    EXPECT_EQ(s.h.receive_until<server::Blocked>(*j).emails,
              std::vector<std::string>{"bob@example.com"});
    EXPECT_EQ(s.h.receive_until<server::PeerLeft>(*j).id, s.bob.you);
  }
  EXPECT_EQ(s.h.receive_until<server::PeerLeft>(s.cal).id, s.bob.you);
  EXPECT_TRUE(only<server::Blocked>(drain(s.h, s.cal)).empty());  // not an admin
  auto policy = policy_snapshot(*s.h.relay);
  EXPECT_TRUE(policy.banned.contains("bob@example.com"));
  EXPECT_FALSE(policy.roles.contains("bob@example.com"));

  auto again = s.h.request("Bob");
  again.id_token = "bob@example.com";
  again.resume = s.bob.resume;
  auto refused = s.h.join(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "the host has blocked this account");

  // An admin lifts the block: admins get the shorter list, and Bob may come back.
  ASSERT_TRUE(s.h.send(s.ann, client::Unblock{"bob@example.com"}));
  EXPECT_TRUE(s.h.receive_until<server::Blocked>(s.host).emails.empty());
  EXPECT_TRUE(s.h.join(again));
}

TEST(AdminRemoval, PlainRemovalAndBlockingAGuest) {
  Staffed s;
  EXPECT_TRUE(remove_from_session(*s.h.relay, std::nullopt, s.bob.you, false));
  EXPECT_EQ(s.h.receive_until<server::Denied>(s.bob).reason, "you were removed from the session");
  EXPECT_FALSE(s.h.receive(s.bob));  // answers the relay's close
  EXPECT_EQ(s.h.receive_until<server::PeerLeft>(s.ann).id, s.bob.you);
  // The removed connection's token no longer brings it back into its place.
  auto again = s.h.request("Bob");
  again.resume = s.bob.resume;
  auto back = s.h.join(again);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->resumed);

  // A guest without an account is told it is blocked, but nothing can be blocked.
  ASSERT_TRUE(s.h.send(s.ann, client::RemovePeer{s.cal.you, true}));
  EXPECT_EQ(s.h.receive_until<server::Denied>(s.cal).reason,
            "you were removed from the session and blocked");
  EXPECT_FALSE(s.h.receive(s.cal));
  EXPECT_TRUE(policy_snapshot(*s.h.relay).banned.empty());
  EXPECT_EQ(s.h.receive_until<server::PeerLeft>(s.ann).id, s.cal.you);
  EXPECT_TRUE(only<server::Blocked>(drain(s.h, s.ann)).empty());
  EXPECT_EQ(remove_from_session(*s.h.relay, std::nullopt, s.cal.you, false).error(),
            "they already left");
  EXPECT_TRUE(list_away_peers(*s.h.relay).empty());
}

TEST(AdminRemoval, NothingARemovedPeerSendsAfterwardsReachesTheRoom) {
  Staffed s;
  ASSERT_TRUE(remove_from_session(*s.h.relay, std::nullopt, s.bob.you, false));
  // Bob hasn't read his refusal yet and goes on sending as an editor. The relay closes his
  // connection at once, so a send may already find it gone (and the reset that answers it may
  // take the unread refusal with it); after the refusal he reads nothing more.
  if (s.h.send(s.bob, client::State{{1, 2, 3}})) {
    (void)s.h.send(s.bob, client::DocOpen{"res://a.gd", "seed"});
  }
  bool refused = false;
  while (auto message = s.h.receive(s.bob)) {
    ASSERT_FALSE(refused) << "a message after the refusal";
    if (const auto* denied = std::get_if<server::Denied>(&*message)) {
      EXPECT_EQ(denied->reason, "you were removed from the session");
      refused = true;
    }
  }

  std::vector<ServerMessage> seen;
  while (true) {
    auto message = s.h.receive(s.ann);
    ASSERT_TRUE(message);
    if (auto* left = std::get_if<server::PeerLeft>(&*message); left && left->id == s.bob.you) break;
    seen.push_back(*message);
  }
  EXPECT_TRUE(only<server::State>(seen).empty());
  EXPECT_TRUE(document_paths(s.h.relay->documents()).empty());
}

TEST(AdminRules, EveryRuleAnAdminChangesFromAnEditorReachesThePolicySaver) {
  Staffed s;
  SaverLog saver(*s.h.relay);
  // A role given to a signed-in account is kept for the account.
  ASSERT_TRUE(s.h.send(s.ann, client::SetRole{s.bob.you, Role::Viewer}));
  ASSERT_TRUE(s.h.eventually([&] { return saver.calls() == 1; }));
  EXPECT_EQ(saver.last().roles.at("bob@example.com"), Role::Viewer);

  // A guest's role isn't a rule; the block after it is, and is the next call.
  ASSERT_TRUE(s.h.send(s.ann, client::SetRole{s.cal.you, Role::Viewer}));
  ASSERT_TRUE(s.h.send(s.ann, client::RemovePeer{s.bob.you, true}));
  ASSERT_TRUE(s.h.eventually([&] { return saver.calls() >= 2; }));
  // Ann's messages are handled in order, so Cal's change was made before the block.
  EXPECT_EQ(s.h.relay->read([&](const Room& room) { return peer_role(room, s.cal.you); }),
            Role::Viewer);
  EXPECT_EQ(saver.calls(), 2u);
  EXPECT_EQ(saver.last().banned, std::set<std::string>{"bob@example.com"});

  // A refused unblock changes nothing; the one after it lifts the block.
  ASSERT_TRUE(s.h.send(s.ann, client::Unblock{"x@example.com"}));
  ASSERT_TRUE(s.h.send(s.ann, client::Unblock{"bob@example.com"}));
  ASSERT_TRUE(s.h.eventually([&] { return saver.calls() >= 3; }));
  EXPECT_EQ(saver.calls(), 3u);
  EXPECT_TRUE(saver.last().banned.empty());
}

// On a bare relay: what a removed peer's outbox still sends.
TEST(AdminRemoval, RemovedPeerGetsWhatWasQueuedThenDeniedAndNothingAfter) {
  boost::asio::io_context io;
  auto relay = relay_new("S", Bytes32{}, generate_host_keypair(), io.get_executor());
  relay->apply([](Room& room) {
    add_person(room, 1, Role::Owner);
    add_person(room, 2, Role::Editor, "two@example.com");
    room.resume[Token16{1}] =
        ResumeEntry{GoogleIdentity{"two@example.com", {}}, {}, true, 2, Role::Editor};
    return Envelopes{};
  });
  auto outbox = std::make_shared<PeerOutbox>();
  relay->register_outbox(2, outbox);
  relay->route({ordered(server::Pong{1}, Route::to(2)), ordered(server::Pong{2}, Route::to(2)),
                Envelope{Lane::latest(3), server::Presence{3, {1}}, Route::to(2)}});
  ASSERT_TRUE(remove_from_session(*relay, 1, 2, true));
  relay->route({ordered(server::Pong{3}, Route::to(2))});

  std::vector<ServerMessage> sent;
  for (Popped p = outbox->pop(); p.kind == Popped::Message; p = outbox->pop()) {
    sent.push_back(*decode_server_message(*p.message));
  }
  EXPECT_EQ(outbox->pop().kind, Popped::End);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], ServerMessage(server::Pong{1}));
  EXPECT_EQ(sent[1], ServerMessage(server::Pong{2}));
  EXPECT_EQ(sent[2],
            ServerMessage(server::Denied{"you were removed from the session and blocked"}));
  EXPECT_TRUE(relay->read([](const Room& room) { return room.resume.empty(); }));
  EXPECT_EQ(policy_snapshot(*relay).banned, std::set<std::string>{"two@example.com"});
}

// A room with people in it and some away a moment ago, each with the token of their place.
Room room_with_people_away(SteadyClock::time_point now) {
  Room room;
  add_person(room, 1, Role::Owner);
  add_person(room, 2, Role::Admin);
  add_person(room, 3, Role::Editor, "c@example.com");
  auto place = [&](std::uint8_t token, std::uint16_t peer, Role role, bool live,
                   std::optional<SteadyClock::duration> left_for = std::nullopt,
                   std::optional<std::string> email = std::nullopt) {
    ResumeEntry entry;
    if (email) entry.identity = GoogleIdentity{*email, std::nullopt};
    entry.live = live;
    if (left_for) entry.expires = now + default_resume_window - *left_for;
    entry.peer = peer;
    entry.role = role;
    if (!live) {
      entry.seen = PeerInfo{};
      entry.seen->id = peer;
      entry.seen->name = "Away " + std::to_string(peer);
    }
    room.resume[Token16{token}] = entry;
  };
  place(3, 3, Role::Editor, true, std::nullopt, "c@example.com");
  place(4, 4, Role::Editor, false, std::chrono::seconds(2), "d@example.com");
  place(5, 5, Role::Admin, false, std::chrono::seconds(2));
  place(6, 6, Role::Owner, false, std::chrono::seconds(2));
  place(7, 7, Role::Editor, false, default_resume_window + std::chrono::seconds(1));
  room.policy.allow = {"d@example.com"};
  room.policy.roles = {{"d@example.com", Role::Editor}};
  return room;
}

// Removing or blocking someone whose connection dropped a moment ago withdraws their comeback,
// under the same rules as for someone in the room; a comeback that has run out is gone already.
TEST(AdminRemoval, APersonInTheirComebackWindowIsRemovedOrBlockedByTheSameRules) {
  const auto now = SteadyClock::now();
  struct Case {
    const char* name;
    std::optional<std::uint16_t> actor;
    std::uint16_t target;
    bool ban;
    std::string refusal;  // empty: done
    std::set<std::string> banned;
  };
  const Case cases[] = {
      {"host removes an editor away", std::nullopt, 4, false, "", {}},
      {"host blocks an editor away", std::nullopt, 4, true, "", {"d@example.com"}},
      {"admin blocks an editor away", 2, 4, true, "", {"d@example.com"}},
      {"host removes an admin away", std::nullopt, 5, false, "", {}},
      {"host removes someone in the room", std::nullopt, 3, false, "", {}},
      {"editor removes an editor away", 3, 4, false, "only admins can do that", {}},
      {"admin removes an admin away", 2, 5, true, "only the host can change other admins", {}},
      {"host removes its own editor away", std::nullopt, 6, false, "the host can't be changed", {}},
      {"comeback ran out", std::nullopt, 7, true, "they already left", {}},
      {"never here", std::nullopt, 9, true, "they already left", {}},
  };
  // Those the host is shown as away: the places still valid, with the role each keeps.
  std::vector<std::pair<std::string, Role>> shown;
  for (const PeerInfo& info : away_people(room_with_people_away(now), now)) {
    shown.emplace_back(info.name, info.role);
  }
  EXPECT_EQ(shown,
            (std::vector<std::pair<std::string, Role>>{
                {"Away 4", Role::Editor}, {"Away 5", Role::Admin}, {"Away 6", Role::Owner}}));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room = room_with_people_away(now);
    const auto places_before = room.resume.size();
    const Token16 token{static_cast<std::uint8_t>(c.target)};
    auto removed = remove_person(room, c.actor, c.target, c.ban, now);
    EXPECT_EQ(room.policy.banned, c.banned);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), c.refusal);
      EXPECT_EQ(room.resume.size(), places_before);
      continue;
    }
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->in_room, room.peers.contains(c.target));
    // The place is withdrawn: the token brings nobody back, who must ask as anyone new.
    EXPECT_FALSE(room.resume.contains(token));
    EXPECT_EQ(room.resume.size(), places_before - 1);
    JoinIdentity back{"Back", "ABCD", std::nullopt, false, token, Via::Lan};
    EXPECT_EQ(check_admission(room, back, now).kind, AdmissionDecision::Ask);
    // A block reaches every admin in the room, and the account's other rules go.
    EXPECT_EQ(messages_of<server::Blocked>(removed->envelopes).size(), c.banned.empty() ? 0u : 2u);
    if (!c.banned.empty()) {
      EXPECT_TRUE(room.policy.allow.empty());
      EXPECT_TRUE(room.policy.roles.empty());
    }
  }
}

// Through real clients: an admin blocks a signed-in editor and the host removes a guest, both
// just gone; neither comes back into their place.
TEST(AdminRemoval, PeopleJustGoneAreRemovedAndBlockedAndDontComeBackInTheirPlace) {
  Staffed s;
  ASSERT_TRUE(s.h.send(s.bob, client::Leave{}));
  ASSERT_TRUE(s.h.send(s.cal, client::Leave{}));
  ASSERT_TRUE(s.h.eventually([&] { return s.h.people() == 2; }));
  auto away = list_away_peers(*s.h.relay);
  ASSERT_EQ(away.size(), 2u);
  EXPECT_EQ(away[0].name, "Bob");
  EXPECT_EQ(away[1].name, "Cal");

  ASSERT_TRUE(s.h.send(s.ann, client::RemovePeer{s.bob.you, true}));
  EXPECT_TRUE(only<server::NotAllowed>(drain(s.h, s.ann)).empty());
  EXPECT_EQ(s.h.receive_until<server::Blocked>(s.host).emails,
            std::vector<std::string>{"bob@example.com"});
  EXPECT_TRUE(remove_from_session(*s.h.relay, std::nullopt, s.cal.you, false));
  EXPECT_EQ(remove_from_session(*s.h.relay, std::nullopt, s.cal.you, false).error(),
            "they already left");
  EXPECT_TRUE(list_away_peers(*s.h.relay).empty());

  auto bob = s.h.request("Bob");
  bob.id_token = "bob@example.com";
  bob.resume = s.bob.resume;
  auto refused = s.h.join(bob);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "the host has blocked this account");
  auto cal = s.h.request("Cal");
  cal.resume = s.cal.resume;
  // Back as anyone new: with the room's role for newcomers, not the one of the withdrawn place.
  edit_room_policy(*s.h.relay, [](Policy& policy) { policy.default_role = Role::Viewer; });
  auto back = s.h.join(cal);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->resumed);
  EXPECT_EQ(s.h.relay->read([&](const Room& room) { return peer_role(room, back->you); }),
            Role::Viewer);
}

// A person whose connection has just ended but whose departure hasn't reached the room yet (no
// outbox any more) is removed all the same: there is nobody to tell, and their place goes.
TEST(AdminRemoval, APersonWhoseDepartureIsUnderWayIsStillBlocked) {
  boost::asio::io_context io;
  auto relay = relay_new("S", Bytes32{}, generate_host_keypair(), io.get_executor());
  relay->apply([](Room& room) {
    add_person(room, 2, Role::Editor, "two@example.com");
    room.resume[Token16{1}] =
        ResumeEntry{GoogleIdentity{"two@example.com", {}}, {}, true, 2, Role::Editor};
    return Envelopes{};
  });
  ASSERT_TRUE(remove_from_session(*relay, std::nullopt, 2, true));
  EXPECT_TRUE(relay->read([](const Room& room) { return room.resume.empty(); }));
  EXPECT_EQ(policy_snapshot(*relay).banned, std::set<std::string>{"two@example.com"});
}

}  // namespace
}  // namespace velmora::testing
