#include "files/path_rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// A valid path of exactly `bytes` bytes: parts of 50 units joined by '/', padded with 'b'.
std::string path_of_length(std::size_t bytes, std::string_view unit = "a") {
  std::string out;
  std::size_t in_part = 0;
  while (out.size() + unit.size() <= bytes) {
    if (in_part == 50 && out.size() + 1 + unit.size() <= bytes) {
      out += '/';
      in_part = 0;
      continue;
    }
    out += unit;
    ++in_part;
  }
  while (out.size() < bytes) out += 'b';
  return out;
}

struct PathCase {
  std::string name;
  std::string path;
  bool valid;
  bool shareable;
};

TEST(PathRules, ValidAndShareableTable) {
  const PathCase cases[] = {
      {"plain", "a/b", true, true},
      {"leading slash", "/a", false, false},
      {"trailing slash", "a/", false, false},
      {"double slash", "a//b", false, false},
      {"dot part", "./a", false, false},
      {"dot dot part", "a/../b", false, false},
      {"trailing dot part", "a/.", false, false},
      {"only dot dot", "..", false, false},
      {"empty", "", false, false},
      {"part ends in space", "a /b", false, false},
      {"part ends in dot", "a./b", false, false},
      {"leading space", " a/b", true, true},
      {"backslash", "a\\b", false, false},
      {"colon", "a:b", false, false},
      {"drive letter", "C:/x", false, false},
      {"pipe", "a|b", false, false},
      {"star", "a*b", false, false},
      {"question mark", "a?b", false, false},
      {"quote", "a\"b", false, false},
      {"angle brackets", "a<b>", false, false},
      {"tab", "a\tb", false, false},
      {"nul", std::string("a\0b", 3), false, false},
      {"delete char", "a\x7f", false, false},
      {"next line U+0085", "a\xC2\x85", false, false},
      {"U+00A0 is fine", "a\xC2\xA0z", true, true},
      {"non-ascii", "é/ü.txt", true, true},
      {"bad utf8", "a\xff", false, false},
      {"surrogate", "a\xED\xA0\x80", false, false},
      {"overlong slash", "a\xC0\xAF..", false, false},
      {"CON", "CON", false, false},
      {"con.txt", "con.txt", false, false},
      {"Aux.tar.gz", "Aux.tar.gz", false, false},
      {"nested LPT3", "folder/LPT3.log", false, false},
      {"nul.txt", "nul.txt", false, false},
      {"Com9.x", "Com9.x", false, false},
      {"prn", "x/prn", false, false},
      {"com0", "com0", true, true},
      {"lpt10", "lpt10", true, true},
      {"connect.txt", "connect.txt", true, true},
      {"console", "console", true, true},
      {"com10", "com10", true, true},
      {"a/com", "a/com", true, true},
      {"godot folder", ".godot/x", true, false},
      {"nested git", "a/.git/config", true, false},
      {"gitignore", ".gitignore", true, false},
      {"hidden folder deep", "a/.cache/b", true, false},
      {"backup folder", ".velmora_backup/2024-01-01_00-00-00/a.txt", true, false},
      {"session marker", ".godot/velmora_session", true, false},
      {"plugin folder", "addons/velmora/plugin.gd", true, false},
      {"plugin folder deep", "addons/velmora/a/b.gd", true, false},
      {"plugin folder itself", "addons/velmora", true, true},
      {"similar folder", "addons/velmoraX/a", true, true},
      {"capital Addons", "Addons/velmora/a", true, true},
      {"plugin folder elsewhere", "x/addons/velmora/y", true, true},
      {"tmp", "scene.tmp", true, false},
      {"tmp inside", "a/b.tmp", true, false},
      {"tmp.bak", "scene.tmp.bak", true, true},
      {"TMP", "scene.TMP", true, true},
      {"tmp folder", "x.tmp/a", true, true},
      {"max length", path_of_length(1024), true, true},
      {"over max length", path_of_length(1025), false, false},
      {"max length multibyte", path_of_length(1024, "é"), true, true},
      {"over max multibyte", path_of_length(1023, "é") + "é", false, false},
      {"long part", std::string(300, 'a'), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_rel_path(c.path), c.valid);
    EXPECT_EQ(is_shareable_path(c.path), c.shareable);
  }
  EXPECT_EQ(path_of_length(1024).size(), 1024u);
  EXPECT_EQ(path_of_length(1024, "é").size(), 1024u);
}

TEST(PathRules, ResPathTable) {
  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {"res://a.gd", true},
      {"res://", true},
      {"res://dir\\with:odd*chars?.gd", true},
      {"res:/a.gd", false},
      {"RES://a.gd", false},
      {"res://a/../b", false},
      {"res://a..b", false},
      {"res://a\tb", false},
      {"res://a\xC2\x85", false},
      {"res://a\xff", false},
      {"res:/", false},
      {"res://" + std::string(506, 'a'), true},
      {"res://" + std::string(507, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_res_path(c.path), c.expected);
  }
}

TEST(PathRules, ProjectPathAppendsEachPart) {
  std::filesystem::path root = "/srv/project";
  EXPECT_EQ(project_path(root, "a/b/c.txt"), std::filesystem::path("/srv/project/a/b/c.txt"));
  EXPECT_EQ(project_path(root, ".godot/velmora_tmp"),
            std::filesystem::path("/srv/project/.godot/velmora_tmp"));
  // Even an unchecked absolute-looking path stays below the root.
  auto odd = project_path(root, "/etc/passwd");
  EXPECT_EQ(odd.string().rfind("/srv/project/", 0), 0u) << odd;
}

}  // namespace
}  // namespace velmora
