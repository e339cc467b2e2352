// The room's rules: admission decisions, entry roles, names, colours, ids and resume tokens.

#include <gtest/gtest.h>

#include <chrono>

#include "relay/admission.hpp"
#include "relay/signin.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

JoinIdentity joiner(Via via, bool has_link, std::optional<std::string> email = std::nullopt,
                    std::string name = "Ann") {
  JoinIdentity j;
  j.name = std::move(name);
  j.via = via;
  j.has_link = has_link;
  if (email) j.identity = GoogleIdentity{*email, std::nullopt};
  return j;
}

// Returns a room whose policy is left at its defaults; the "none" case below depends on those
// defaults asking a LAN joiner who has a link.
Room fresh_room() {
  Room room;
  room.session_name = "s";
  return room;
}

// Each filler joins over the LAN with a link, as an Editor named "P". Thirty-two of them reach the
// limit quoted in the "session is full (32 people)" refusal.
void fill(Room& room, int people) {
  for (int i = 0; i < people; ++i) admit_peer(room, joiner(Via::Lan, true, {}, "P"), Role::Editor);
}

// Each case starts from a fresh room, so one case's setup can't leak into the next. The table
// checks which rule wins when several could apply: a block refuses even a local joiner, and a full
// room refuses even a local joiner with a link.
TEST(CheckAdmission, FollowsTheRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Room&)> setup;
    JoinIdentity who;
    AdmissionDecision::Kind kind;
    std::string reason;
  };
  const auto none = [](Room&) {};
  // "no link is asked" shows that turning ask off admits only joiners with a link. "allowed
  // account" is admitted over the tunnel even though ask is left on by default.
  const Case cases[] = {
      {"local owner with link", [](Room& r) { r.policy.local_owner = true; },
       joiner(Via::Local, true), AdmissionDecision::Admit, ""},
      {"LAN with link, ask on", none, joiner(Via::Lan, true), AdmissionDecision::Ask, ""},
      {"LAN with link, ask off", [](Room& r) { r.policy.ask = false; }, joiner(Via::Lan, true),
       AdmissionDecision::Admit, ""},
      {"no link is asked", [](Room& r) { r.policy.ask = false; }, joiner(Via::Lan, false),
       AdmissionDecision::Ask, ""},
      {"internet without link", [](Room& r) { r.policy.ask = false; }, joiner(Via::Tunnel, false),
       AdmissionDecision::Refuse, "joining over the internet needs an invite link"},
      {"internet needs Google", [](Room& r) { r.policy.require_google_online = true; },
       joiner(Via::Tunnel, true), AdmissionDecision::Refuse,
       "this session needs you to sign in with Google"},
      {"allowed account", [](Room& r) { r.policy.allow.insert("a@x.org"); },
       joiner(Via::Tunnel, true, "a@x.org"), AdmissionDecision::Admit, ""},
      {"blocked account", [](Room& r) { r.policy.banned.insert("a@x.org"); },
       joiner(Via::Local, true, "a@x.org"), AdmissionDecision::Refuse,
       "the host has blocked this account"},
      {"full room", [](Room& r) { fill(r, 32); }, joiner(Via::Local, true),
       AdmissionDecision::Refuse, "session is full (32 people)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room = fresh_room();
    c.setup(room);
    auto decision = check_admission(room, c.who);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.reason, c.reason);
  }
}

// A roles entry or default_role of Owner never yields Owner. The "boss" account drops to Admin.
// Only a Local joiner with a link while local_owner is set becomes Owner; without a link the same
// joiner gets Admin.
TEST(ChooseJoinRole, OwnerOnlyForTheLocalOwnerAndNeverFromSettings) {
  Room room = fresh_room();
  room.policy.local_owner = true;
  room.policy.roles["boss@x.org"] = Role::Owner;
  room.policy.roles["v@x.org"] = Role::Viewer;
  room.policy.default_role = Role::Owner;
  EXPECT_EQ(choose_join_role(room, joiner(Via::Local, true)), Role::Owner);
  EXPECT_EQ(choose_join_role(room, joiner(Via::Local, false)), Role::Admin);
  EXPECT_EQ(choose_join_role(room, joiner(Via::Lan, true, "boss@x.org")), Role::Admin);
  EXPECT_EQ(choose_join_role(room, joiner(Via::Lan, true, "v@x.org")), Role::Viewer);
  room.policy.default_role = Role::Editor;
  EXPECT_EQ(choose_join_role(room, joiner(Via::Lan, true)), Role::Editor);
}

TEST(AdmitPeer, NamesColoursAndIds) {
  Room room = fresh_room();
  std::vector<std::string> names;
  // Five admissions in a row, so the empty names land as the fourth and fifth people admitted.
  for (const char* name : {"Ann", "Ann", "Ann", "", ""}) {
    auto admitted = admit_peer(room, joiner(Via::Lan, true, {}, name), Role::Editor);
    names.push_back(room.peers.at(admitted.peer).name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Ann (2)", "Ann (3)", "Guest 4", "Guest 5"}));
  // Freeing "Ann (2)" lets the next Ann reuse that suffix. The peer id still moves on to 6 rather
  // than returning to 2.
  leave_room(room, 2);
  auto again = admit_peer(room, joiner(Via::Lan, true, {}, "Ann"), Role::Editor);
  EXPECT_EQ(room.peers.at(again.peer).name, "Ann (2)");
  EXPECT_EQ(again.peer, 6);

  auto google = joiner(Via::Lan, true, "g@x.org", "Typed");
  // The account's name wins over the typed one and is cleaned like any display name. Here the
  // control byte and the surrounding spaces go.
  google.identity->name = "\x07 Gina ";
  auto admitted = admit_peer(room, google, Role::Editor);
  const PeerInfo& info = room.peers.at(admitted.peer);
  EXPECT_EQ(info.name, "Gina");
  EXPECT_EQ(info.email, std::optional<std::string>("g@x.org"));
  EXPECT_TRUE(info.verified);

  // Colours repeat every twelve ids: 13 gets the same colour as 1, while 11 and 12 each get their
  // own.
  EXPECT_EQ(peer_color(1), 0x1c7ed6u);
  EXPECT_EQ(peer_color(11), 0xae3ec9u);
  EXPECT_EQ(peer_color(12), 0xe8590cu);
  EXPECT_EQ(peer_color(13), 0x1c7ed6u);
}

TEST(AdmitPeer, IdsSkipPeopleInTheRoomAndWrap) {
  Room room = fresh_room();
  fill(room, 3);
  // Ids 1 to 3 are taken, so asking from 2 skips ahead to 4.
  room.next_peer_id = 2;
  EXPECT_EQ(allocate_peer_id(room), 4);
  room.next_peer_id = 65535;
  EXPECT_EQ(allocate_peer_id(room), 65535);
  EXPECT_EQ(allocate_peer_id(room), 4);  // wraps to 1; 1 to 3 are in the room
}

// The newcomer's Welcome comes first, and its roster lists both people. PeerJoined goes to
// everyone else. The first person's stored State and Presence follow, so the newcomer holds the
// roster before any records that refer to it.
TEST(AdmitPeer, WelcomeFirstThenPeerJoinedThenStoredRecords) {
  Room room = fresh_room();
  auto first = admit_peer(room, joiner(Via::Lan, true), Role::Editor);
  room.states[first.peer] = {1};
  room.presence[first.peer] = {2};
  auto second = admit_peer(room, joiner(Via::Lan, true, {}, "Bob"), Role::Viewer);
  ASSERT_EQ(second.envelopes.size(), 4u);
  const auto& welcome = std::get<server::Welcome>(second.envelopes[0].message);
  EXPECT_EQ(welcome.you, second.peer);
  EXPECT_EQ(welcome.roster.size(), 2u);
  EXPECT_FALSE(welcome.resumed);
  EXPECT_TRUE(std::holds_alternative<server::PeerJoined>(second.envelopes[1].message));
  EXPECT_EQ(second.envelopes[1].route.kind, Route::EveryoneBut);
  EXPECT_TRUE(std::holds_alternative<server::State>(second.envelopes[2].message));
  EXPECT_TRUE(std::holds_alternative<server::Presence>(second.envelopes[3].message));
}

TEST(ResumeTokens, ValidForTheWindowAfterLeavingThenIgnored) {
  const auto t0 = SteadyClock::now();
  struct Case {
    const char* name;
    std::chrono::seconds after;
    bool resumed;
  };
  // The two cases fall on either side of the window's end, 600 s (599 s and 601 s), without
  // testing the boundary itself.
  for (const Case& c : {Case{"599 s", 599s, true}, Case{"601 s", 601s, false}}) {
    SCOPED_TRACE(c.name);
    Room room = fresh_room();
    auto first = admit_peer(room, joiner(Via::Lan, true), Role::Admin, t0);
    const Token16 token = std::get<server::Welcome>(first.envelopes[0].message).resume;
    leave_room(room, first.peer, t0);
    // No link is given, so with a live token the comeback is admitted anyway; without one the
    // joiner is asked like anyone else.
    auto back = joiner(Via::Lan, false);
    back.resume = token;
    const auto later = t0 + c.after;
    const auto decision = check_admission(room, back, later);
    EXPECT_EQ(decision.kind, c.resumed ? AdmissionDecision::Admit : AdmissionDecision::Ask);
    // admit_peer runs even in the Ask case, to show that an expired token brings back neither the
    // place nor the Admin role. The role then comes from choose_join_role, which gives Editor
    // here.
    auto admitted = admit_peer(room, back, choose_join_role(room, back, later), later);
    const auto& welcome = std::get<server::Welcome>(admitted.envelopes[0].message);
    EXPECT_EQ(welcome.resumed, c.resumed);
    EXPECT_EQ(room.peers.at(admitted.peer).role, c.resumed ? Role::Admin : Role::Editor);
  }
}

TEST(ResumeTokens, BlockedAccountsCantComeBackAndFullRoomsTakeOnlyLiveComebacks) {
  Room room = fresh_room();
  auto google = admit_peer(room, joiner(Via::Lan, true, "e@x.org"), Role::Editor);
  const Token16 token = std::get<server::Welcome>(google.envelopes[0].message).resume;
  leave_room(room, google.peer);
  room.policy.banned.insert("e@x.org");
  // The comeback carries only the token, yet the account's block still applies through the stored
  // entry. forget_resume_entries then removes every entry for that email; this room holds just the
  // one.
  auto back = joiner(Via::Lan, true);  // not signed in this time
  back.resume = token;
  EXPECT_EQ(check_admission(room, back).reason, "the host has blocked this account");
  forget_resume_entries(room, "e@x.org");
  EXPECT_TRUE(room.resume.empty());

  Room full = fresh_room();
  auto live = admit_peer(full, joiner(Via::Lan, true), Role::Editor);
  auto gone = admit_peer(full, joiner(Via::Lan, true), Role::Editor);
  leave_room(full, gone.peer);
  // One person still present plus 31 fillers makes 32. The departed person's place doesn't count
  // toward the limit.
  fill(full, 31);
  auto live_back = joiner(Via::Lan, true);
  live_back.resume = std::get<server::Welcome>(live.envelopes[0].message).resume;
  EXPECT_EQ(check_admission(full, live_back).kind, AdmissionDecision::Admit);
  auto gone_back = joiner(Via::Lan, true);
  gone_back.resume = std::get<server::Welcome>(gone.envelopes[0].message).resume;
  EXPECT_EQ(check_admission(full, gone_back).reason, "session is full (32 people)");
  // A live comeback takes over its own place rather than adding a person, so the count stays at
  // 32. The old id is recorded in replaced, and the second envelope tells the room that the old
  // connection left.
  auto comeback = admit_peer(full, live_back, Role::Editor);
  EXPECT_EQ(full.peers.size(), 32u);
  EXPECT_EQ(full.replaced, std::vector<std::uint16_t>{live.peer});
  EXPECT_TRUE(std::holds_alternative<server::PeerLeft>(comeback.envelopes[1].message));
}

TEST(SignIn, ServerHelloRefusesOnlyAVersionMismatch) {
  Room room = fresh_room();
  EXPECT_TRUE(server_hello(room, {9, ""}).ok);
  fill(room, 32);
  // server_hello only compares protocol versions; room size plays no part in it.
  EXPECT_TRUE(server_hello(room, {9, ""}).ok);  // a full room is left to admission
  auto old = server_hello(room, {8, ""});
  EXPECT_FALSE(old.ok);
  EXPECT_EQ(old.reason,
            "This session runs a newer Velmora (protocol 9) than yours (8). Update the Velmora "
            "plugin to join.");
  // An older client and a newer client get different advice, and both messages name the session's
  // protocol, 9, and the client's.
  EXPECT_EQ(server_hello(room, {65535, ""}).reason,
            "This session runs an older Velmora (protocol 9) than yours (65535). Ask the host to "
            "update Velmora.");
}

TEST(SignIn, CleanDisplayName) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Length is counted in characters, not bytes. In the fifth case the input is 70 characters (71
  // bytes) and the output is 64 characters (65 bytes), the two-byte character counting as one.
  const Case cases[] = {
      {"controls and white space", "\x07  Ann\xc2\x85 ", "Ann"},
      {"long", std::string(100, 'a'), std::string(64, 'a')},
      {"only controls and spaces", "\x01 \x02\t ", ""},
      {"keeps inner spaces and non-ASCII", " Zo\xc3\xab  Li ", "Zo\xc3\xab  Li"},
      {"counts characters, not bytes", std::string(70, 'x').replace(0, 1, "\xc3\xa9"),
       "\xc3\xa9" + std::string(63, 'x')},
      {"ideographic space trimmed", "\xe3\x80\x80Kai\xe3\x80\x80", "Kai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_display_name(c.input), c.expected);
  }
}

}  // namespace
}  // namespace velmora
