// The host window's data: the texts, colours and choices that each frame shows, built from the
// host state of a real session with real joiners (no window needed).
#include "ui/host_view.hpp"

#include <gtest/gtest.h>

#include "host/host_command.hpp"

#include "relay/join_requests.hpp"
#include "support/ui_session.hpp"
#include "ui/texts.hpp"
#include "ui/widgets.hpp"

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;

// Each case builds the reach line from the mode, whether a LAN address exists and the tunnel
// status; the colour is checked along with the text, so a failed tunnel is told apart by orange
// and not only by its wording.
TEST(ReachText, FollowsTheModeAndTheTunnel) {
  struct Case {
    const char* name;
    HostMode mode;
    bool lan;
    TunnelStatus tunnel;
    std::string text;
    Rgba colour;
  };
  // In the table this prefix goes before every Starting and Retrying text, including cases where
  // `lan` is false.
  const std::string now = "Works on your network now. ";
  const Case cases[] = {
      {"lan with address", HostMode::Lan, true, TunnelStatus::Online{"x"}, "Works on your network.",
       colour::grey},
      {"lan without address", HostMode::Lan, false, TunnelStatus::Off{}, "No network found.",
       colour::red},
      {"tunnel off", HostMode::Both, true, TunnelStatus::Off{}, "Works on your network.",
       colour::grey},
      {"downloading", HostMode::Both, true,
       TunnelStatus::Starting{"downloading cloudflared (first run)..."},
       now + "Setting up internet links (first time only)\u2026", colour::grey},
      {"asking", HostMode::Internet, false,
       TunnelStatus::Starting{"asking Cloudflare for a tunnel..."},
       now + "Getting an internet link ready\u2026", colour::grey},
      {"retrying", HostMode::Both, false, TunnelStatus::Retrying{2, "boom", 30},
       now + "Getting an internet link ready\u2026", colour::grey},
      {"online", HostMode::Internet, false, TunnelStatus::Online{"a.example.com"},
       "Works over the internet.", colour::grey},
      {"failed", HostMode::Both, true, TunnelStatus::Failed{"tunnel stopped answering"},
       "Works on your network only: couldn't get an internet link (tunnel stopped answering).",
       colour::orange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reach = reach_text(c.mode, c.lan, c.tunnel);
    EXPECT_EQ(reach.text, c.text);
    EXPECT_EQ(reach.colour, c.colour);
  }
  // status_line adds a second sentence to the reach text: with the last argument true it says the
  // host will be asked, and with false that anyone with the link gets straight in.
  EXPECT_EQ(status_line(HostMode::Both, true, TunnelStatus::Online{"h"}, true).text,
            "Works over the internet. You'll be asked before anyone gets in.");
  auto failed =
      status_line(HostMode::Both, true, TunnelStatus::Failed{"tunnel stopped answering"}, false);
  EXPECT_EQ(failed.text,
            "Works on your network only: couldn't get an internet link (tunnel stopped "
            "answering). Anyone with the link gets straight in.");
  // The reach colour carries over into the status line unchanged.
  EXPECT_EQ(failed.colour, colour::orange);
}

// The cases pin the threshold from both sides: a grey of exactly 160 keeps white text, while
// raising only red by one to 161 switches to the dark chip text.
TEST(ChipText, DarkOnlyAboveLuminance160) {
  struct Case {
    const char* name;
    Rgba fill;
    Rgba text;
  };
  const Case cases[] = {
      {"exactly 160", {160, 160, 160}, colour::white},
      {"just above", {161, 160, 160}, colour::chip_dark},
      {"amber as stored (about 149)", colour::amber, colour::white},
      {"light green", {120, 220, 120}, colour::chip_dark},
      {"dark blue", {40, 60, 200}, colour::white},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chip_text_colour(c.fill), c.text);
  }
  // person_colour unpacks a 0xRRGGBB value byte by byte and always returns it fully opaque.
  EXPECT_EQ(person_colour(0x12AB34), (Rgba{0x12, 0xAB, 0x34, 255}));
  // The toolkit blends straight colours: the stored amber is the orange at alpha 230.
  EXPECT_EQ(to_toolkit(colour::amber), IM_COL32(245, 159, 0, 230));
  // Grey is stored opaque, so it passes through to the toolkit unchanged.
  EXPECT_EQ(to_toolkit(colour::grey), IM_COL32(154, 160, 168, 255));
}

// Only the last path component is quoted: a trailing slash is skipped, the root stays "/", and
// non-ASCII bytes pass through unchanged.
TEST(SharingLine, NamesTheFoldersLastComponent) {
  struct Case {
    const char* name;
    std::string folder;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "/home/ann/Space Game", "Sharing the project folder \"Space Game\""},
      {"trailing slash", "/home/ann/Game/", "Sharing the project folder \"Game\""},
      {"root", "/", "Sharing the project folder \"/\""},
      {"non-ASCII", "/p/\xe5\xa4\xa7\xe5\x86\x92\xe9\x99\xa9",
       "Sharing the project folder \"\xe5\xa4\xa7\xe5\x86\x92\xe9\x99\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sharing_line(c.folder), c.line);
  }
  EXPECT_EQ(window_title("\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0"),
            "\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0 \xe2\x80\x94 Velmora");
}

// Each test gets a fresh session named "Game" and its own HostApp; t0 is a fixed time that is
// passed to host_view, so frames can be built at chosen moments without sleeping.
struct ViewFixture : ::testing::Test {
  testing::UiSession session{"Game"};
  HostApp app{session.state, {}, std::nullopt, {}};
  Clock::time_point t0 = Clock::now();
};

TEST_F(ViewFixture, InviteSectionWaitsForALinkThenShowsItsLines) {
  // With no LAN address there is no link yet, but the title and sharing line are still filled in.
  testing::set_lan_addresses(*session.state, {});
  auto waiting = host_view(app, t0);
  EXPECT_FALSE(waiting.invite.link_ready);
  EXPECT_EQ(waiting.title, "Game \u2014 Velmora");
  EXPECT_EQ(waiting.sharing_line, "Sharing the project folder \"Game\"");

  // One loopback address on the session's own port is enough to make the link ready.
  testing::set_lan_addresses(*session.state, {"127.0.0.1:" + std::to_string(session.port)});
  auto ready = host_view(app, t0).invite;
  ASSERT_TRUE(ready.link_ready);
  EXPECT_EQ(ready.copy_label, "Copy invite link");
  // The copied text is exactly the state's invite link, and the key line uses the same fingerprint
  // as the host state.
  EXPECT_EQ(ready.copy_text, *invite_link(*session.state));
  EXPECT_TRUE(ready.copy_text.starts_with("velmora://join?"));
  EXPECT_EQ(ready.key_line, "Session key: " + host_fingerprint(*session.state));
  EXPECT_EQ(ready.status.text,
            "Works on your network. You'll be asked before anyone gets in.");  // tunnel off
  EXPECT_TRUE(ready.ask);
}

// The local line appears only when no link is on its way: Lan mode with the tunnel off, or a
// failed tunnel; while the tunnel starts, or before it has started, the waiting row shows instead.
TEST_F(ViewFixture, WithoutANetworkSaysSoAndNamesThePortForEditorsHere) {
  testing::set_lan_addresses(*session.state, {});
  const auto line =
      "Editors on this computer can join on port " + std::to_string(session.port) + ".";
  struct Case {
    const char* name;
    HostMode mode;
    TunnelStatus tunnel;
    std::optional<std::string> local_line;  // none: the waiting row
  };
  const Case cases[] = {
      {"offline", HostMode::Lan, TunnelStatus::Off{}, line},
      {"tunnel failed", HostMode::Both, TunnelStatus::Failed{"no cloudflared"}, line},
      {"tunnel starting", HostMode::Both, TunnelStatus::Starting{"asking"}, std::nullopt},
      {"before the tunnel starts", HostMode::Both, TunnelStatus::Off{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode and tunnel status are changed on the same state between frames, so each frame reflects
    // only the current case.
    session.state->mode = c.mode;
    set_tunnel_status(*session.state, c.tunnel);
    auto invite = host_view(app, t0).invite;
    EXPECT_FALSE(invite.link_ready);
    EXPECT_EQ(invite.local_line, c.local_line);
  }
  // An address turns up: the link, and no more local line.
  testing::set_lan_addresses(*session.state, {"127.0.0.1:" + std::to_string(session.port)});
  session.state->mode = HostMode::Lan;
  auto ready = host_view(app, t0).invite;
  EXPECT_TRUE(ready.link_ready);
  EXPECT_EQ(ready.local_line, std::nullopt);
}

// Steps are traced in list order, not time order: a click at 0ms, still Copied at 1900ms; a second
// click at 1500ms resets copied_at, so 3400ms (1500 + 1900) still shows Copied and 3500ms (1500 +
// 2000) goes back to the copy label.
TEST_F(ViewFixture, CopiedShowsForTwoSecondsAfterTheLastClick) {
  struct Step {
    std::chrono::milliseconds at;
    bool click;
    const char* label;
  };
  const Step steps[] = {
      {0ms, true, "Copied"},     {1900ms, false, "Copied"},           {1500ms, true, "Copied"},
      {3400ms, false, "Copied"}, {3500ms, false, "Copy invite link"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    // Only click steps move copied_at; the other steps just build a frame at a later time.
    if (step.click) app.copied_at = t0 + step.at;
    EXPECT_EQ(host_view(app, t0 + step.at).invite.copy_label, step.label);
  }
}

TEST_F(ViewFixture, RequestsAndPeopleShowWhoTheyAreAndHowTheyCame) {
  // The first joiner comes in while the local owner flag is set, and the view marks that person as
  // the host; the flag is cleared before anyone else joins.
  session.set_local_owner(true);
  testing::Joiner own(session, "Host editor");
  ASSERT_TRUE(testing::wait_stage(own, testing::Joiner::In));
  session.set_local_owner(false);
  auto checked = testing::admit(session, "Bob##x %s", Role::Admin, "bob");
  testing::Joiner wang(session, "\xe7\x8e\x8b\xe8\x8a\xb3", false);
  ASSERT_TRUE(testing::wait_requests(session, 1));
  // A single waiting request gets a heading without a count; with two, the count appears in
  // brackets.
  auto one = host_view(app, t0);
  EXPECT_EQ(one.requests_heading, "Wants to join");
  testing::Joiner eve(session, "Eve 100%", true, "eve");
  ASSERT_TRUE(testing::wait_requests(session, 2));

  auto view = host_view(app, t0);
  EXPECT_EQ(view.requests_heading, "Wants to join (2)");
  ASSERT_EQ(view.requests.size(), 2u);
  // Requests are listed in the order they arrived, so the request without a Google account, which
  // came first, is at index 0.
  const auto& no_link = view.requests[0];
  EXPECT_EQ(no_link.name, "\xe7\x8e\x8b\xe8\x8a\xb3");
  EXPECT_EQ(no_link.detail, "Not signed in with Google \u00b7 via this PC");
  EXPECT_TRUE(no_link.without_link);
  // "Always" is offered only for a request that carries a checked Google account.
  EXPECT_FALSE(no_link.can_always);
  EXPECT_EQ(no_link.code.size(), 4u);
  EXPECT_EQ(no_link.role, Role::Editor);  // the room's default role
  const auto& google = view.requests[1];
  EXPECT_EQ(google.detail, "eve@example.com (Google checked) \u00b7 via this PC");
  EXPECT_FALSE(google.without_link);
  EXPECT_TRUE(google.can_always);

  // The two waiting requests are not counted among the people.
  EXPECT_EQ(view.people_heading, "People (2)");
  ASSERT_EQ(view.people.size(), 2u);
  EXPECT_TRUE(view.people[0].is_host);
  EXPECT_EQ(view.people[0].hover, "Not signed in with Google \u00b7 via this PC");
  // The host's own row has no block entry; Bob's is labelled with his account.
  EXPECT_EQ(view.people[0].block_label, std::nullopt);
  EXPECT_EQ(view.people[1].name, "Bob##x %s");
  EXPECT_EQ(view.people[1].role, Role::Admin);
  EXPECT_EQ(view.people[1].hover, "bob@example.com \u00b7 via this PC");
  EXPECT_EQ(view.people[1].block_label, "Block bob@example.com");
  auto peers = list_peers(*session.state->relay);
  // The person's colour comes from the relay's peer colour, and peers[1] lines up with people[1].
  EXPECT_EQ(view.people[1].colour, person_colour(peers[1].color));
}

// Someone whose connection just dropped is shown apart, away, with the menu that removes or
// blocks them, until they come back or are removed; the heading counts only those in the room.
TEST_F(ViewFixture, APersonWhoJustDroppedIsShownAwayUntilRemoved) {
  auto ann = testing::admit(session, "Ann", Role::Editor);
  auto bob = testing::admit(session, "Bob", Role::Admin, "bob");
  // Dropping Bob's handle ends his connection; the wait makes sure the relay has noticed before
  // the frame is built.
  bob.reset();
  ASSERT_TRUE(testing::wait_until([&] { return list_peers(*session.state->relay).size() == 1; }));
  auto view = host_view(app, t0);
  // Only Ann is counted, even though Bob still appears in the away list.
  EXPECT_EQ(view.people_heading, "People (1)");
  ASSERT_EQ(view.people.size(), 1u);
  EXPECT_FALSE(view.people[0].away);
  ASSERT_EQ(view.away.size(), 1u);
  const PersonView& away = view.away[0];
  EXPECT_TRUE(away.away);
  EXPECT_EQ(away.name, "Bob");
  EXPECT_EQ(away.role, Role::Admin);
  EXPECT_EQ(away.hover, "bob@example.com \u00b7 via this PC");
  EXPECT_EQ(away.block_label, "Block bob@example.com");

  // Once the away person is removed, the away list empties and the people list keeps Ann.
  ASSERT_TRUE(apply_host_command(*session.state, cmd::Remove{away.id, true}));
  EXPECT_TRUE(host_view(app, t0).away.empty());
  EXPECT_EQ(host_view(app, t0).people.size(), 1u);
}

TEST_F(ViewFixture, PickedRolesStayWithTheirRequestUntilItIsGone) {
  testing::Joiner first(session, "Ann");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  auto id = host_view(app, t0).requests[0].id;
  // A role picked in the window is stored in the HostApp by request id and survives a change to
  // the room's default role.
  app.request_roles[id] = Role::Viewer;
  edit_room_policy(*session.state->relay,
                   [](Policy& policy) { policy.default_role = Role::Admin; });
  EXPECT_EQ(host_view(app, t0).requests[0].role, Role::Viewer);  // kept across frames

  answer_join_request(*session.state->relay, id, std::nullopt, false);
  ASSERT_TRUE(testing::wait_requests(session, 0));
  // A frame with nobody waiting leaves request_roles untouched.
  host_view(app, t0);
  EXPECT_TRUE(app.request_roles.contains(id));  // untouched while nobody waits
  testing::Joiner second(session, "Ben");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  // Once a new request is waiting, a frame drops entries for ids that are gone, and the new
  // request takes the current default, Admin.
  auto view = host_view(app, t0);
  EXPECT_FALSE(app.request_roles.contains(id));
  EXPECT_EQ(view.requests[0].role, Role::Admin);  // the new default
}

TEST_F(ViewFixture, NobodyYetAndTheLogsNewestHundredLines) {
  auto empty = host_view(app, t0);
  EXPECT_EQ(empty.people_heading, "People (0)");
  EXPECT_TRUE(empty.people.empty());
  // With nobody waiting the requests heading is empty, not a count of zero.
  EXPECT_TRUE(empty.requests_heading.empty());
  EXPECT_FALSE(empty.more.google);  // no Google state in this session

  struct Case {
    int lines;
    std::string first, last;
    std::size_t shown;
  };
  for (const auto& c : {Case{30, "line 1", "line 30", 30}, Case{150, "line 51", "line 150", 100}}) {
    SCOPED_TRACE(c.lines);
    // The log is cleared before each case, so only that case's lines count.
    session.state->change_status([](HostStatus& status) { status.log.clear(); });
    for (int i = 1; i <= c.lines; ++i) host_log(*session.state, "line " + std::to_string(i));
    auto log = host_view(app, t0).more.log_lines;
    ASSERT_EQ(log.size(), c.shown);
    EXPECT_EQ(log.front(), c.first);
    EXPECT_EQ(log.back(), c.last);
  }
}

// The allowed list is sorted by account, although the policy lists zed first; a role appears only
// for accounts that have an entry in policy.roles, and the rest get none.
TEST_F(ViewFixture, ListsShowAccountsSortedWithTheirRoles) {
  edit_room_policy(*session.state->relay, [](Policy& policy) {
    policy.allow = {"zed@example.com", "ann@example.com"};
    policy.roles = {{"ann@example.com", Role::Admin}};
    policy.banned = {"eve@example.com"};
  });
  auto more = host_view(app, t0).more;
  ASSERT_EQ(more.allowed.size(), 2u);
  EXPECT_EQ(more.allowed[0].account, "ann@example.com");
  EXPECT_EQ(more.allowed[0].role, Role::Admin);
  EXPECT_EQ(more.allowed[1].account, "zed@example.com");
  EXPECT_EQ(more.allowed[1].role, std::nullopt);
  EXPECT_EQ(more.blocked, std::vector<std::string>{"eve@example.com"});
}

}  // namespace
}  // namespace velmora::ui
