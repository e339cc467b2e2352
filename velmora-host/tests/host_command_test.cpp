// The host's commands on a real session: each rule change is in the settings file when the
// command returns, and refusals say why.
#include "host/host_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "host/host_files.hpp"
#include "relay/join_requests.hpp"
#include "support/host_harness.hpp"
#include "support/ui_session.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh UI session on a project named "Game", plus helpers that apply commands
// directly to its state and read back what was saved.
struct CommandFixture : ::testing::Test {
  testing::UiSession session{"Game"};

  // Applies the command synchronously; the result is either success or the refusal text shown to
  // the host.
  Result<void, std::string> run(const HostCommand& command) {
    return apply_host_command(*session.state, command);
  }
  // The settings file once the writes the command asked for are done.
  SessionFile saved_now() {
    auto text = testing::saved_settings_text(*session.state);
    // A missing file becomes empty text. If the text doesn't parse, the EXPECT reports it with the
    // raw text and the caller checks a default SessionFile, so its predicate fails instead of
    // crashing.
    auto parsed = parse_session_file(text.value_or(""));
    EXPECT_TRUE(parsed) << text.value_or("no file");
    return parsed.value_or(SessionFile{});
  }
  // The id of the waiting request with this name, or 0 when no waiting request has it.
  std::uint32_t request_of(const std::string& name) {
    for (const auto& request : pending_requests(*session.state->relay)) {
      if (request.name == name) return request.id;
    }
    return 0;
  }
  // The id of the connected peer with this name, or 0 when nobody of that name is connected; the
  // caller asserts it is non-zero.
  std::uint16_t peer_of(const std::string& name) {
    for (const auto& peer : list_peers(*session.state->relay)) {
      if (peer.name == name) return peer.id;
    }
    return 0;
  }
};

TEST_F(CommandFixture, EveryRuleChangeIsInTheSettingsFileWhenTheCommandReturns) {
  // One joiner waits for approval while a second is admitted as Editor, so the steps have both a
  // request and a connected person to act on.
  testing::Joiner ann(session, "Ann", true, "ann");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  auto ann_request = request_of("Ann");
  auto bob = testing::admit(session, "Bob", Role::Editor, "bob");
  auto bob_id = peer_of("Bob");
  ASSERT_NE(bob_id, 0);

  // A label for the trace, the command, and a check on the settings file read right after the
  // command returns.
  struct Step {
    const char* name;
    HostCommand command;
    std::function<bool(const SessionFile&)> saved;
  };
  // The steps build on each other in order: "unblock" expects an empty ban list only because
  // "block" has just added one account, and "forget" expects the role to stay after the allow
  // entry goes.
  const Step steps[] = {
      {"always", cmd::Accept{ann_request, Role::Viewer, true},
       [](const SessionFile& f) {
         return f.allow.contains("ann@example.com") &&
                f.roles.at("ann@example.com") == Role::Viewer;
       }},
      {"a signed-in person's role", cmd::SetRole{bob_id, Role::Admin},
       [](const SessionFile& f) { return f.roles.at("bob@example.com") == Role::Admin; }},
      {"block", cmd::Remove{bob_id, true},
       [](const SessionFile& f) {
         // Blocking also drops the account's saved role.
         return f.banned.contains("bob@example.com") && !f.roles.contains("bob@example.com");
       }},
      {"unblock", cmd::Unblock{"bob@example.com"},
       [](const SessionFile& f) { return f.banned.empty(); }},
      {"forget", cmd::Forget{"ann@example.com"},
       [](const SessionFile& f) { return f.allow.empty() && f.roles.contains("ann@example.com"); }},
      {"default role", cmd::SetDefaultRole{Role::Viewer},
       [](const SessionFile& f) { return f.default_role == Role::Viewer; }},
      {"ask off", cmd::SetAsk{false},
       [](const SessionFile& f) { return !f.require_approval && f.require_google_online; }},
      {"both switches", cmd::SetSwitches{true, false},
       [](const SessionFile& f) { return f.require_approval && !f.require_google_online; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // ASSERT stops at the first refusal, since every later step depends on the ones before it.
    ASSERT_TRUE(run(step.command));
    // The file is read as soon as run returns, so this passes only if the command's write was
    // finished by then.
    EXPECT_TRUE(step.saved(saved_now()));
  }
  // The first step accepted the waiting request; the joiner must still get in after all the later
  // rule changes.
  ASSERT_TRUE(testing::wait_stage(ann, testing::Joiner::In)) << ann.reason();
}

TEST_F(CommandFixture, AcceptWithoutARoleUsesTheRoomsDefaultRole) {
  // With the default set to Viewer first, the role checked below can only come from that default,
  // because Accept passes no role.
  ASSERT_TRUE(run(cmd::SetDefaultRole{Role::Viewer}));
  testing::Joiner ann(session, "Ann");
  ASSERT_TRUE(testing::wait_requests(session, 1));
  ASSERT_TRUE(run(cmd::Accept{request_of("Ann"), std::nullopt, false}));
  ASSERT_TRUE(testing::wait_stage(ann, testing::Joiner::In)) << ann.reason();
  // The accepted joiner is the only peer, so it is at index 0.
  EXPECT_EQ(list_peers(*session.state->relay).at(0).role, Role::Viewer);
}

TEST_F(CommandFixture, RefusalsSayWhy) {
  struct Case {
    const char* name;
    HostCommand command;
    std::string why;
  };
  const Case cases[] = {
      {"unblock of an account that isn't blocked", cmd::Unblock{"eve@x.org"},
       "that account isn't blocked"},
      {"accept of a request that doesn't wait", cmd::Accept{99, Role::Editor, false},
       "no such request"},
      {"decline of a request that doesn't wait", cmd::Decline{99}, "no such request"},
      {"role of someone who isn't there", cmd::SetRole{999, Role::Viewer}, "they already left"},
      {"removal of someone who isn't there", cmd::Remove{999, true}, "they already left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids 99 and 999 match nothing, because nobody has asked to join or joined this session.
    auto outcome = run(c.command);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.why);
  }

  // A new link whose secret can't be written: the error with its cause, and the old secret.
  (void)testing::saved_settings_text(*session.state);  // no settings write still under way
  // The sessions folder is replaced by a plain file, so creating it for the new secret fails.
  auto sessions = session.root.path() / "config" / "Velmora" / "sessions";
  fs::remove_all(sessions);
  std::ofstream(sessions) << "not a folder";
  // The secret from before the command; it must survive the failed write.
  auto kept = session.state->secret();
  auto made = run(cmd::NewLink{});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("creating " + sessions.string() + ": ")) << made.error();
  EXPECT_EQ(session.state->secret(), kept);
}

}  // namespace
}  // namespace velmora
