// The session policy: settings applied at start-up, invited accounts, the policy-change rule,
// the snapshot, and a new link secret.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "relay/policy.hpp"
#include "support/relay_harness.hpp"
#include "support/room_fixture.hpp"
#include "support/saver_log.hpp"

namespace velmora::testing {
namespace {

// A relay without a listener, with an admin (peer 1) whose outbox we can read.
struct BareRelay : IdleRelay {
  // Registered as peer 1 in the constructor, so whatever the relay routes to the admin queues here
  // until blocked_lists pops it.
  std::shared_ptr<PeerOutbox> admin = std::make_shared<PeerOutbox>();

  BareRelay() {
    // Peer 1 is made an Admin directly in the room, through change, so no message is routed for
    // it.
    change([](Room& room) { add_person(room, 1, Role::Admin); });
    relay->register_outbox(1, admin);
  }

  // The blocked lists the admin was sent, oldest first.
  std::vector<std::vector<std::string>> blocked_lists() {
    std::vector<std::vector<std::string>> lists;
    // This pops until the outbox yields anything but a message, so each call empties it. A second
    // call sees only what was sent since the first, which is how the tests check that a step told
    // nobody.
    for (Popped p = admin->pop(); p.kind == Popped::Message; p = admin->pop()) {
      auto message = decode_server_message(*p.message);
      // Other server messages are popped and skipped. Only Blocked messages are kept, with their
      // emails in the order they were sent.
      if (auto* blocked = std::get_if<server::Blocked>(&*message)) lists.push_back(blocked->emails);
    }
    return lists;
  }

  void add_resume_entry(std::uint8_t token, std::string email, bool live) {
    change([&](Room& room) {
      // The token's first byte carries the tag that resume_tokens reads back. The email decides
      // which entries a newly blocked account loses.
      room.resume[Token16{token}] =
          ResumeEntry{GoogleIdentity{std::move(email), {}}, std::nullopt, live, 9, Role::Editor};
    });
  }

  // Changes the room directly, sending nothing.
  void change(const std::function<void(Room&)>& edit) {
    // Returning no envelopes means apply routes nothing, so edits made this way never reach the
    // admin's outbox.
    relay->apply([&](Room& room) {
      edit(room);
      return Envelopes{};
    });
  }

  std::vector<std::uint8_t> resume_tokens() {
    return relay->read([](const Room& room) {
      std::vector<std::uint8_t> tokens;
      // Only the first byte is taken: it is the tag add_resume_entry stored there.
      for (const auto& [token, entry] : room.resume) tokens.push_back(token[0]);
      return tokens;
    });
  }
};

TEST(Policy, FreshRelayHasTheDefaultPolicy) {
  BareRelay r;
  // The whole Policy is compared, so any field added to Policy must also get its default value in
  // this expectation.
  EXPECT_EQ(policy_snapshot(*r.relay), (Policy{{}, {}, {}, Role::Editor, true, false, false}));
}

TEST(Policy, ApplyingSettingsFollowsTheFlags) {
  struct Case {
    const char* name;
    bool require_approval, require_google, open, google_configured;
    Role default_role;
    bool ask, google_online;
    Role room_role;
  };
  // In these rows, ask holds only when approval is required without --open. The Google-online
  // requirement holds only when it is needed and Google is configured. An Owner default role
  // becomes Admin in the room.
  const std::vector<Case> cases = {
      {"asking, no --open", true, false, false, false, Role::Viewer, true, false, Role::Viewer},
      {"asking with --open", true, false, true, false, Role::Editor, false, false, Role::Editor},
      {"google needed and configured", false, true, false, true, Role::Admin, false, true,
       Role::Admin},
      {"google needed, not configured", false, true, false, false, Role::Editor, false, false,
       Role::Editor},
      {"owner as default role", true, false, false, false, Role::Owner, true, false, Role::Admin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BareRelay r;
    PolicySettings settings;
    settings.allow = {"a@example.com"};
    settings.roles = {{"a@example.com", Role::Owner}};
    settings.require_approval = c.require_approval;
    settings.require_google_online = c.require_google;
    settings.default_role = c.default_role;
    // The last two arguments are the --open flag and whether Google sign-in is configured.
    apply_session_policy(*r.relay, settings, c.open, c.google_configured);
    const Policy policy = policy_snapshot(*r.relay);
    EXPECT_EQ(policy.ask, c.ask);
    EXPECT_EQ(policy.require_google_online, c.google_online);
    EXPECT_EQ(policy.default_role, c.room_role);
    EXPECT_TRUE(policy.local_owner);
    EXPECT_EQ(policy.allow, settings.allow);
    EXPECT_EQ(policy.roles, settings.roles);  // kept as given; an entry role is capped at join
    EXPECT_TRUE(r.blocked_lists().empty());   // nothing was blocked
  }
}

TEST(Policy, NewlyBlockedAccountsLoseTheirResumeTokensAndAdminsAreTold) {
  BareRelay r;
  r.change([](Room& room) { room.policy.banned = {"old@example.com"}; });
  r.add_resume_entry(1, "new@example.com", false);
  r.add_resume_entry(2, "new@example.com", true);
  r.add_resume_entry(3, "old@example.com", false);
  r.add_resume_entry(4, "other@example.com", false);
  PolicySettings settings;
  settings.banned = {"old@example.com", "new@example.com"};
  apply_session_policy(*r.relay, settings, false, false);
  // An already blocked account's entries stay.
  EXPECT_EQ(r.resume_tokens(), (std::vector<std::uint8_t>{3, 4}));
  auto lists = r.blocked_lists();
  ASSERT_EQ(lists.size(), 1u);
  // One Blocked message carries the whole blocked set in ascending order, not only the newly
  // blocked address.
  EXPECT_EQ(lists[0], (std::vector<std::string>{"new@example.com", "old@example.com"}));

  // The same blocked set again changes nothing and tells nobody.
  apply_session_policy(*r.relay, settings, false, false);
  EXPECT_TRUE(r.blocked_lists().empty());

  // A direct edit under the same rule.
  edit_room_policy(*r.relay, [](Policy& policy) { policy.banned.insert("other@example.com"); });
  EXPECT_EQ(r.resume_tokens().size(), 1u);
  EXPECT_EQ(r.blocked_lists().size(), 1u);
}

TEST(Policy, AllowingAnAccountLiftsItsBlock) {
  BareRelay r;
  r.change([](Room& room) { room.policy.banned = {"b@example.com"}; });
  // Lifting a block also sends the admins the new, empty blocked list, seen below as one empty
  // list.
  allow_account(*r.relay, "b@example.com");
  auto policy = policy_snapshot(*r.relay);
  EXPECT_TRUE(policy.banned.empty());
  EXPECT_EQ(policy.allow, std::set<std::string>{"b@example.com"});
  EXPECT_EQ(r.blocked_lists(), std::vector<std::vector<std::string>>{{}});

  allow_account(*r.relay, "c@example.com");  // wasn't blocked: nothing sent
  EXPECT_TRUE(r.blocked_lists().empty());
  EXPECT_EQ(policy_snapshot(*r.relay).allow.size(), 2u);
}

TEST(PolicySaver, CalledOnceAfterEachChangeOfTheRulesOnly) {
  BareRelay r;
  SaverLog saver(*r.relay);
  PolicySettings settings;
  settings.allow = {"a@example.com"};
  struct Step {
    const char* name;
    std::function<void()> act;
    std::size_t calls;  // the saver's calls after this step
  };
  // Each count is cumulative. Steps that change nothing, and a new link secret, leave the count
  // where it stood.
  const std::vector<Step> steps = {
      {"settings applied", [&] { apply_session_policy(*r.relay, settings, false, false); }, 1},
      {"the same settings again", [&] { apply_session_policy(*r.relay, settings, false, false); },
       1},
      {"an invited account", [&] { allow_account(*r.relay, "b@example.com"); }, 2},
      {"the same account again", [&] { allow_account(*r.relay, "b@example.com"); }, 2},
      {"the switches", [&] { EXPECT_TRUE(set_admission_switches(*r.relay, false, true)); }, 3},
      {"the same switches", [&] { EXPECT_FALSE(set_admission_switches(*r.relay, false, true)); },
       3},
      {"an edit that changes nothing",
       [&] { EXPECT_FALSE(edit_room_policy(*r.relay, [](Policy&) {})); }, 3},
      {"a new link secret", [&] { set_link_secret(*r.relay, random_bytes_32()); }, 3},
      {"the default role",
       [&] {
         // edit_room_policy returns whether the edit changed the policy. The saver is called only
         // in that case.
         EXPECT_TRUE(edit_room_policy(*r.relay,
                                      [](Policy& policy) { policy.default_role = Role::Viewer; }));
       },
       4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(saver.calls(), step.calls);
  }
  // Each call read the rules as the change left them.
  auto last = saver.last();
  // These are the rules as of the last call: both invited accounts, ask turned off by the
  // switches, and Viewer as the default role.
  EXPECT_EQ(last.allow, (std::set<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_FALSE(last.ask);
  EXPECT_EQ(last.default_role, Role::Viewer);
}

TEST(Policy, NewLinkSecretTurnsAwayOldLinksOnly) {
  RelayHarness h;
  Joined ann = h.must_join("Ann");
  // h.secret is the secret the harness puts into each request, so Bob's join below uses the new
  // one.
  const Bytes32 old_secret = h.secret;
  h.secret = random_bytes_32();
  set_link_secret(*h.relay, h.secret);
  Joined bob = h.must_join("Bob");
  auto old_link = h.request("Eve");
  // A request carrying the old secret acts as a link that was handed out before the change.
  old_link.secret = old_secret;
  auto refused = h.join(old_link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "invalid or expired invite link");
  // Only Ann and Bob are listed: the refused join added no peer.
  EXPECT_EQ(list_peers(*h.relay).size(), 2u);
  // Ann, who joined under the old secret, is still served, as her ping's Pong shows.
  EXPECT_TRUE(h.send(ann, client::Ping{1}));
  EXPECT_EQ(h.receive_until<server::Pong>(ann).t, 1u);
}

}  // namespace
}  // namespace velmora::testing
