// The --editor loop's commands: "ask" is in the room and the settings file as soon as the line
// is handled, "newlink" makes a new secret or logs why it couldn't.
#include "host/editor_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "host/host_files.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

struct EditorFixture : ::testing::Test {
  testing::TempDir root;
  testing::ConfigHome home{root.path()};
  boost::asio::io_context io;
  std::shared_ptr<HostState> state =
      testing::make_host_state("S", (root.path() / "project").string(), io);

  std::optional<SessionFile> saved_now() {
    auto text = testing::saved_settings_text(*state);
    return text ? parse_session_file(*text) : std::nullopt;
  }
};

TEST_F(EditorFixture, AskLinesTurnAskingOnOrOffAtOnce) {
  struct Case {
    const char* name;
    std::string line;
    bool ask;  // the room's and the file's after the line
  };
  const Case cases[] = {
      {"off", "ask off", false},
      {"on after a byte-order mark",
       "\xEF\xBB\xBF"
       "ask on",
       true},
      {"ask alone changes nothing", "ask", true},
      {"ON isn't on", "ask ON", false},
      {"on with more words", "ask on please", true},
      {"any other word is off", "ask yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_editor_command(*state, c.line);
    EXPECT_EQ(policy_snapshot(*state->relay).ask, c.ask);
    auto saved = saved_now();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->require_approval, c.ask);
    EXPECT_TRUE(saved->require_google_online);  // the saved Google choice stays
  }
}

TEST_F(EditorFixture, NewLinkReplacesTheSecretOrLogsWhyItCouldnt) {
  auto before = state->secret();
  run_editor_command(*state, "newlink now");
  EXPECT_NE(state->secret(), before);
  EXPECT_EQ(testing::activity_log(*state).back(),
            "Made a new invite link; links shared before no longer work");

  auto path = *session_file_path(state->project_dir, "secret");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto kept = state->secret();
  run_editor_command(*state, "newlink");
  EXPECT_EQ(state->secret(), kept);
  EXPECT_EQ(testing::activity_log(*state).back(),
            "Couldn't make a new link: saving " + path.string() + ": Is a directory");
}

}  // namespace
}  // namespace velmora
