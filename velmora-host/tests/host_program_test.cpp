// Runs the real velmora-host program with a temporary per-user folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>

#include "host/session_file.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every run here uses a project named "My Game"; the settings file is that project's "json"
// session file.
struct ProgramFixture : testing::HostRunFixture {
  ProgramFixture() : HostRunFixture("My Game") {}
  fs::path settings_path() const { return session_file("json"); }
};

TEST_F(ProgramFixture, CommandLineErrorsEndWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stderr_text;
  };
  // Each case must exit with status 1 and print exactly this text on standard error.
  const Case cases[] = {
      {"unknown option", {"--bogus"}, "Error: unknown option --bogus\n"},
      {"missing value", {"--headless", "--link-file"}, "Error: --link-file needs a value\n"},
      {"bad port", {"--port", "65536"}, "Error: --port must be a number\n"},
      {"bad mode", {"--mode", "Lan"}, "Error: unknown mode Lan (use both, lan or internet)\n"},
      // LAN mode: the session starts before the window, and no tunnel may reach out from a test.
      // The project is named: the default, the working folder, may be a large build folder.
      {"no display for the window", args({}),
       "Error: window failed: X11: The DISPLAY environment variable is missing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first four cases pass no project, so their errors come from reading the options alone.
    testing::HostProcess host(c.args, root.path());
    EXPECT_EQ(host.wait_exit(), 1);
    EXPECT_EQ(host.err, c.stderr_text);
  }
}

TEST_F(ProgramFixture, HelpPrintsTheUsage) {
  // --help wins even when a bad --port follows it: two lines of usage on standard output, nothing
  // on standard error.
  testing::HostProcess host({"--help", "--port", "bad"}, root.path());
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_TRUE(host.out.starts_with("velmora-host [--project <folder>]"));
  EXPECT_EQ(std::count(host.out.begin(), host.out.end(), '\n'), 2);
  EXPECT_EQ(host.err, "");
}

TEST_F(ProgramFixture, EditorModeLogsToItsFileAndAppliesAsk) {
  // In editor mode the log goes to host.log in the config folder, and standard output stays empty.
  testing::HostProcess host(args({"--editor"}), root.path());
  auto log = config / "host.log";
  auto banner_written = [&] {
    auto text = testing::read_file(log);
    return text && text->find("Session \"My Game\" on port ") != std::string::npos;
  };
  ASSERT_TRUE(testing::wait_until(banner_written));

  auto settings_now = [&] {
    return parse_session_file(testing::read_file(settings_path()).value_or(""));
  };
  // The input starts with a UTF-8 byte-order mark and ends in CRLF; both have to be stripped for
  // "ask off" to take effect.
  host.write_input(
      "\xEF\xBB\xBF"
      "ask off\r\n");
  // The file is rewritten in place, so each check looks at the one whole read that ended the wait.
  std::optional<SessionFile> seen;
  testing::wait_until([&] {
    seen = settings_now();
    return seen && !seen->require_approval;
  });
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->require_approval);

  // Neither of these lines changes the setting, so require_approval turning true below comes from
  // "ask on" alone.
  host.write_input("ask\nask ON\n");  // "ask" alone is ignored; ON isn't "on"
  host.write_input("ask on\n");
  testing::wait_until([&] {
    seen = settings_now();
    return seen && seen->require_approval;
  });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->require_approval);

  // Closing standard input ends an editor-mode run with status 0.
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(host.out, "");
  auto text = *testing::read_file(log);
  EXPECT_NE(text.find(" INFO The editor closed; stopping the session\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO Google sign-in isn't set up (no google.json)"), std::string::npos);
  // ESC followed by "[" starts the terminal colour codes.
  EXPECT_EQ(text.find("\x1b["), std::string::npos);  // no colour codes in the file
}

TEST_F(ProgramFixture, DamagedHostKeyAndSettingsAreReplaced) {
  fs::create_directories(config);
  { std::ofstream(config / "host_key.bin", std::ios::binary) << std::string(63, 'k'); }
  fs::create_directories(settings_path().parent_path());
  {
    // This allow entry must not survive, because the whole file is read as the defaults.
    std::ofstream(settings_path()) << R"({"allow": ["amy@x.org"], "banned": [],
                                          "require_google_online": false})";
  }
  testing::HostProcess host(args({"--editor"}), root.path());
  host.write_input("ask off\n");
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
  // The damaged key was replaced by a full 64-byte one.
  EXPECT_EQ(fs::file_size(config / "host_key.bin"), 64u);
  // The unreadable file counted as the defaults; the save wrote them with the change.
  auto saved = parse_session_file(*testing::read_file(settings_path()));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->allow.empty());
  EXPECT_FALSE(saved->require_approval);
  // The default value, not the file's false.
  EXPECT_TRUE(saved->require_google_online);

  auto key = *testing::read_file(config / "host_key.bin");
  testing::HostProcess again(args({"--editor"}), root.path());
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(*testing::read_file(config / "host_key.bin"), key);  // a good key is kept
}

TEST_F(ProgramFixture, HeadlessRuleChangesReachTheSettingsFile) {
  fs::create_directories(settings_path().parent_path());
  {
    // This file is readable, so the ban list and require_google_online: false are taken from it.
    std::ofstream(settings_path()) << R"({"allow": [], "banned": ["eve@x.org"],
                                          "require_approval": true,
                                          "require_google_online": false})";
  }
  testing::HostProcess host(args({"--headless", "--offline"}), root.path());
  ASSERT_TRUE(host.wait_output([](const std::string& out) {
    return out.find("Session \"My Game\" on port ") != std::string::npos;
  }));
  // The reply names the account that was unblocked.
  ASSERT_EQ(host.reply_to("unblock eve@x.org", "UNBLOCKED"), "UNBLOCKED eve@x.org");
  // The file is written off the relay's worker, right after the change.
  std::optional<SessionFile> saved;
  testing::wait_until([&] {
    saved = parse_session_file(testing::read_file(settings_path()).value_or(""));
    return saved && saved->banned.empty();
  });
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->banned.empty());
  // The file's false survives the rewrite, so the save kept the loaded settings and changed only
  // the ban list.
  EXPECT_FALSE(saved->require_google_online);
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(ProgramFixture, UnusableConfigFolderEndsTheRun) {
  fs::create_directories(root.path() / "config");
  { std::ofstream(config) << "a file where the folder should be"; }
  testing::HostProcess host(args({"--headless"}), root.path());
  EXPECT_EQ(host.wait_exit(), 1);
  // The cause is kept, not reduced to "no config folder".
  EXPECT_EQ(host.err,
            "Error: creating " + config.string() + "\n\nCaused by:\n    Not a directory\n");
}

TEST_F(ProgramFixture, BusyPortFallsBackAndCtrlCEndsHeadless) {
  boost::asio::io_context io;
  // Port 0 gets a free port, which this acceptor then holds, so the port the host asks for is
  // busy.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::address_v4::any(), 0});
  auto port = std::to_string(busy.local_endpoint().port());
  testing::HostProcess host(
      {"--project", project.string(), "--headless", "--port", port, "--offline"}, root.path());
  ASSERT_TRUE(host.wait_output([](const std::string& out) {
    return out.find("Session \"My Game\" on port ") != std::string::npos;
  }));
  // A warning names the busy port, and the banner reports some other port.
  EXPECT_NE(host.out.find(" WARN port " + port + " unavailable ("), std::string::npos);
  EXPECT_EQ(host.out.find("on port " + port + ","), std::string::npos);
  host.close_input();  // the end of input leaves a headless session running
  // Gives the host 300 ms in which it could exit after the end of input.
  host.drain(300ms);
  EXPECT_TRUE(host.running());
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(ProgramFixture, SharesTheProjectFolderUnlessToldNotTo) {
  {
    // Two files in the project, which the message counts as "2 files".
    std::ofstream(project / "main.gd") << "extends Node\n";
    std::ofstream(project / "icon.svg") << "<svg/>";
  }
  testing::HostProcess host(args({"--headless", "--offline"}), root.path());
  ASSERT_TRUE(host.wait_output([](const std::string& out) {
    return out.find("Session \"My Game\" on port ") != std::string::npos;
  }));
  EXPECT_NE(host.out.find("Sharing project files (2 files); replaced files are backed up in "
                          ".velmora_backup"),
            std::string::npos);
  // The session marker holds 32 lower-case hexadecimal digits.
  std::ifstream marker(project / ".godot" / "velmora_session");
  std::string id;
  marker >> id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(), 0);

  // A second run on the same project with --no-files.
  testing::HostProcess unshared(args({"--headless", "--offline", "--no-files"}), root.path());
  ASSERT_TRUE(unshared.wait_output([](const std::string& out) {
    return out.find("Project files aren't shared (--no-files)") != std::string::npos;
  }));
  unshared.signal(SIGINT);
  EXPECT_EQ(unshared.wait_exit(), 0);
}

}  // namespace
}  // namespace velmora
