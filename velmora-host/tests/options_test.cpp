/*
 * Tests command-line parsing and session naming. parse_command_line either returns the options and
 * a help flag, or an error whose message must match word for word and whose cause list must be
 * empty. The tests pin the error texts, the defaults, last-wins repetition, how options change one
 * another and how help ends parsing. session_name_for prefers the option and otherwise uses the
 * project folder's last name, with a fixed fallback when there is none.
 */
#include "host/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/startup.hpp"

namespace velmora {
namespace {

// One argument list that must be refused, with the exact message expected; name labels a failure
// through SCOPED_TRACE.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;
};

TEST(CommandLine, RefusesBadArgumentsWithTheirTexts) {
  // Option names match only exactly: wrong case and "--port=80" forms are unknown. A port must be
  // a plain decimal no larger than 65535, so empty, signed-negative, trailing-letter and
  // overflowing values are refused. An error met before -h still wins because parsing stops at the
  // first problem.
  const ErrorCase cases[] = {
      {"unknown word", {"serve"}, "unknown option serve"},
      {"other short option", {"-x"}, "unknown option -x"},
      {"joined value", {"--port=80"}, "unknown option --port=80"},
      {"wrong case", {"--Headless"}, "unknown option --Headless"},
      {"value missing", {"--name"}, "--name needs a value"},
      {"port missing at end", {"--headless", "--port"}, "--port needs a value"},
      {"negative port", {"--port", "-1"}, "--port must be a number"},
      {"port too big", {"--port", "65536"}, "--port must be a number"},
      {"empty port", {"--port", ""}, "--port must be a number"},
      {"sign alone", {"--port", "+"}, "--port must be a number"},
      {"trailing letter", {"--port", "1x"}, "--port must be a number"},
      {"huge port", {"--port", "99999999999999999999"}, "--port must be a number"},
      {"capital mode", {"--mode", "Lan"}, "unknown mode Lan (use both, lan or internet)"},
      {"bad port before help", {"--port", "x", "--help"}, "--port must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_command_line(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.error);
    // Argument errors are a single message with no nested causes.
    EXPECT_TRUE(parsed.error().causes.empty());
  }
}

TEST(CommandLine, ReadsEveryOption) {
  // Each valued option takes the next word, and "+80" shows a leading plus is accepted. The four
  // flags set their switches while editor, offline and link_command keep their defaults.
  std::vector<std::string> args{"--project",    "/p",       "--name",       "Game",
                                "--mode",       "internet", "--port",       "+80",
                                "--link-file",  "/l",       "--local-file", "/s",
                                "--new-secret", "--open",   "--no-files",   "--headless"};
  auto parsed = parse_command_line(args);
  ASSERT_TRUE(parsed);
  const auto& o = parsed->options;
  EXPECT_FALSE(parsed->help);
  EXPECT_EQ(o.project, std::filesystem::path("/p"));
  EXPECT_EQ(o.name, "Game");
  EXPECT_EQ(o.mode, HostMode::Internet);
  EXPECT_EQ(o.port, 80);
  EXPECT_EQ(o.link_file, std::filesystem::path("/l"));
  EXPECT_EQ(o.local_file, std::filesystem::path("/s"));
  EXPECT_TRUE(o.new_secret && o.open && o.no_files && o.headless);
  EXPECT_FALSE(o.editor || o.offline || o.link_command);
}

TEST(CommandLine, AppliesTheRulesBetweenOptions) {
  // An empty list is valid and yields port 47777 and mode Both.
  auto defaults = parse_command_line({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->options.port, 47777);
  EXPECT_EQ(defaults->options.mode, HostMode::Both);

  // A value is taken unchanged even when it looks like an option.
  std::vector<std::string> named{"--name", "--editor"};
  auto name = parse_command_line(named);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->options.name, "--editor");
  EXPECT_FALSE(name->options.editor);

  // --offline forces Lan even after --mode internet chose Internet.
  std::vector<std::string> offline{"--mode", "internet", "--offline"};
  EXPECT_EQ(parse_command_line(offline)->options.mode, HostMode::Lan);

  // --editor on its own also turns headless on.
  std::vector<std::string> editor{"--editor"};
  EXPECT_TRUE(parse_command_line(editor)->options.headless);

  // Repeats are not errors; the last value wins, so port ends as 0 and name as "b", which also
  // shows port 0 is accepted.
  std::vector<std::string> twice{"--port", "1", "--port", "0", "--name", "a", "--name", "b"};
  EXPECT_EQ(parse_command_line(twice)->options.port, 0);
  EXPECT_EQ(parse_command_line(twice)->options.name, "b");

  // With both link options present, the open-link command is the one kept, and its link is taken
  // as given.
  std::vector<std::string> links{"--register-links", "--open-link", "velmora://x"};
  auto link = parse_command_line(links);
  ASSERT_TRUE(link && link->options.link_command);
  EXPECT_EQ(link->options.link_command->kind, LinkCommand::Kind::OpenLink);
  EXPECT_EQ(link->options.link_command->link, "velmora://x");
}

TEST(CommandLine, HelpStopsReadingAtOnce) {
  // -h ends reading on the spot, so the invalid port after it is never checked and the parse
  // succeeds with help set.
  std::vector<std::string> args{"--headless", "-h", "--port", "nonsense"};
  auto parsed = parse_command_line(args);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->help);
  // Two line feeds with the text ending in one means usage_text is exactly two lines.
  std::string usage = usage_text;
  EXPECT_TRUE(usage.starts_with("velmora-host [--project <folder>] [--name <session name>]"));
  EXPECT_TRUE(usage.ends_with("--unregister-links | --open-link <link>\n"));
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 2);
}

TEST(SessionName, ComesFromTheOptionOrTheFoldersLastNameAsText) {
  struct Case {
    const char* name;
    std::optional<std::string> option;
    std::string project;
    std::string expected;
  };
  const Case cases[] = {
      {"folder name", std::nullopt, "/home/ann/My Game", "My Game"},
      {"trailing slash", std::nullopt, "/home/ann/My Game/", "My Game"},
      {"trailing slashes", std::nullopt, "/home/ann/Game//", "Game"},
      {"relative folder", std::nullopt, "Game/", "Game"},
      {"root", std::nullopt, "/", "Godot session"},
      {"empty", std::nullopt, "", "Godot session"},
      {"folder name not UTF-8", std::nullopt, "/p/G\xffme", "G\xEF\xBF\xBDme"},
      {"option wins", "Friday jam", "/p/Game", "Friday jam"},
      {"option not UTF-8", "a\xC3", "/p/Game", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_name_for(c.option, c.project), c.expected);
  }
}

}  // namespace
}  // namespace velmora
