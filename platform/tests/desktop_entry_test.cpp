/*
 * Tests the text functions for desktop entries and mimeapps.list: quoting one Exec argument,
 * splitting an Exec line, reading a key from the [Desktop Entry] group, and setting, reading and
 * removing a scheme's default handler.
 */
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(DesktopExecArgument, QuotesOnlyWhatTheDesktopEntryRulesRequire) {
  struct Case {
    const char* name;
    std::string arg;
    std::string written;
  };
  // The cases trace these quoting rules. % is always doubled. Any space or reserved character
  // wraps the word in double quotes. Inside the quotes, ", `, $ and backslash each get a
  // backslash, and the file's own escaping doubles that backslash again, so the quote in /a"b ends
  // up after two backslashes.
  const Case cases[] = {
      {"plain", "/usr/bin/velmora-host", "/usr/bin/velmora-host"},
      {"plain with dots, dashes, plus and equals", "/opt/v-1.2+x/a=b", "/opt/v-1.2+x/a=b"},
      {"empty", "", R"("")"},
      {"spaces", "/opt/My Apps/velmora host", R"("/opt/My Apps/velmora host")"},
      {"double quote", "/a\"b", R"("/a\\"b")"},
      {"backtick", "/a`b", R"("/a\\`b")"},
      {"dollar", "/a$HOME", R"("/a\\$HOME")"},
      {"backslash", "/a\\b", R"("/a\\\\b")"},
      {"percent", "/100%/x", "/100%%/x"},
      {"percent and space", "/100% x", R"("/100%% x")"},
      {"single quote and others", "/it's (1);&|<>~*?#", R"("/it's (1);&|<>~*?#")"},
      {"a lone reserved character", "/a~b", R"("/a~b")"},
      {"line feed and tab", "/a\nb\tc", R"("/a\nb\tc")"},
      {"non-ASCII", "/home/\xc3\xa9milie/v", "/home/\xc3\xa9milie/v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop_exec_argument(c.arg), c.written);
    // Read back as the desktop reads an Exec line, the argument is the original.
    auto args = split_desktop_exec(desktop_exec_argument(c.arg) + " --open-link %u");
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 3u);
    EXPECT_EQ((*args)[0], c.arg);
    EXPECT_EQ((*args)[1], "--open-link");
    EXPECT_EQ((*args)[2], "%u");
  }
}

TEST(SplitDesktopExec, ReadsUnquotedWordsAndRejectsBrokenQuoting) {
  // Runs of spaces separate words, spaces at the edges are dropped, and %% reads as %.
  auto words = split_desktop_exec("  prog  -x   %%done  ");
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"prog", "-x", "%done"}));
  // No words gives an empty list, not an error.
  EXPECT_EQ(split_desktop_exec(""), std::vector<std::string>{});
  EXPECT_FALSE(split_desktop_exec(R"("never closed)"));
  // Inside quotes the doubled backslash reads as one, leaving backslash-q, which is no escape
  // there.
  EXPECT_FALSE(split_desktop_exec(R"("bad \\q escape")"));  // \q isn't an escape in quotes
}

TEST(DesktopEntryValue, ReadsOnlyTheDesktopEntryGroup) {
  std::string text =
      "[Other]\nExec=wrong\n[Desktop Entry]\nName=V\nExec = \"/x y\" --open-link %u\n"
      "[Desktop Action a]\nExec=also wrong\n";
  // Only the [Desktop Entry] group counts, and spaces around = are trimmed.
  EXPECT_EQ(desktop_entry_value(text, "Exec"), "\"/x y\" --open-link %u");
  EXPECT_EQ(desktop_entry_value(text, "Icon"), std::nullopt);
}

constexpr const char* mime = "x-scheme-handler/velmora";
constexpr const char* ours = "velmora-links.desktop";

TEST(MimeApps, SettingTheDefaultKeepsEveryOtherLine) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // An empty file gets the group. Other groups stay, with a blank line before the added group. An
  // older entry is replaced by ours at the top of its group, while [Added Associations] is left
  // alone.
  const Case cases[] = {
      {"empty file", "",
       "[Default Applications]\nx-scheme-handler/velmora=velmora-links.desktop;\n"},
      {"other groups only", "[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/velmora=velmora-links.desktop;\n"},
      {"replaces an older handler",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/velmora=old.desktop;\n"
       "[Added Associations]\nx-scheme-handler/velmora=old.desktop;\n",
       "[Default Applications]\nx-scheme-handler/velmora=velmora-links.desktop;\n"
       "text/html=firefox.desktop\n[Added Associations]\nx-scheme-handler/velmora=old.desktop;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto after = with_mime_default(c.before, mime, ours);
    EXPECT_EQ(after, c.after);
    // Whatever was written, mime_default reads ours back.
    EXPECT_EQ(mime_default(after, mime), ours);
  }
}

TEST(MimeApps, TheDefaultIsTheFirstEntryOfTheDefaultGroup) {
  // The first entry of a ;-list is the default; other groups and empty values give none.
  EXPECT_EQ(
      mime_default("[Default Applications]\nx-scheme-handler/velmora=a.desktop;b.desktop\n", mime),
      "a.desktop");
  EXPECT_EQ(mime_default("[Added Associations]\nx-scheme-handler/velmora=a.desktop;\n", mime),
            std::nullopt);
  EXPECT_EQ(mime_default("[Default Applications]\nx-scheme-handler/velmora=\n", mime),
            std::nullopt);
  EXPECT_EQ(mime_default("", mime), std::nullopt);
}

TEST(MimeApps, RemovingOurHandlerLeavesOthersInPlace) {
  std::string before =
      "[Default Applications]\nx-scheme-handler/velmora=velmora-links.desktop;\n"
      "text/html=firefox.desktop\n"
      "[Added Associations]\nx-scheme-handler/velmora=other.desktop;velmora-links.desktop;\n";
  // Our name leaves each list, and a line left empty leaves too.
  EXPECT_EQ(without_mime_handler(before, mime, ours),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "[Added Associations]\nx-scheme-handler/velmora=other.desktop;\n");
  // Another program's registration isn't ours to remove.
  std::string theirs = "[Default Applications]\nx-scheme-handler/velmora=other.desktop\n";
  EXPECT_EQ(without_mime_handler(theirs, mime, ours), theirs);
}

}  // namespace
}  // namespace velmora::platform
