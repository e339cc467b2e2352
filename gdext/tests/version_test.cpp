/*
 * Checks how the editor's reported Godot version is turned into a refusal message against a 4.6
 * minimum, and how the version is read through one of two lookup functions of a fake editor. Each
 * case list runs in a loop, with a trace line naming the failing case.
 */
#include "gdext/version.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "support/fake_editor.hpp"

namespace gdext {
namespace {

namespace fake = velmora::testing::fake;

// Versions at or above 4.6 give no refusal. Older ones give a message with the full
// major.minor.patch. A missing version gets its own wording.
TEST(VersionRefusal, AcceptsFourSixAndNewerOnly) {
  struct Case {
    std::optional<EngineVersion> version;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {EngineVersion{4, 6, 0}, std::nullopt},
      {EngineVersion{4, 6, 2}, std::nullopt},
      {EngineVersion{4, 7, 0}, std::nullopt},
      {EngineVersion{5, 0, 0}, std::nullopt},
      {EngineVersion{4, 5, 1}, "Velmora needs Godot 4.6 or newer; this editor is Godot 4.5.1"},
      {EngineVersion{4, 0, 0}, "Velmora needs Godot 4.6 or newer; this editor is Godot 4.0.0"},
      {EngineVersion{3, 9, 0}, "Velmora needs Godot 4.6 or newer; this editor is Godot 3.9.0"},
      {std::nullopt, "Velmora needs Godot 4.6 or newer; this editor doesn't report its version"},
  };
  for (const Case& c : cases) {
    // Only major.minor goes into the trace, so the two 4.6 cases show the same label.
    SCOPED_TRACE(c.version
                     ? std::to_string(c.version->major) + "." + std::to_string(c.version->minor)
                     : "none");
    EXPECT_EQ(version_refusal("Velmora", c.version, 4, 6), c.refusal);
  }
}

TEST(ReadEngineVersion, TriesTheFirstFunctionThenTheSecond) {
  struct Case {
    const char* name;
    std::set<std::string> withheld;
    bool found;
  };
  const Case cases[] = {
      {"both offered", {}, true},
      {"only the second", {"get_godot_version"}, true},
      {"only the first", {"get_godot_version2"}, true},
      {"neither", {"get_godot_version", "get_godot_version2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting first keeps one case's withheld functions from leaking into the next. The expected
    // 4.5.3 relies on the reset leaving major at 4.
    fake::reset_editor();
    fake::editor().minor = 5;
    fake::editor().patch = 3;
    fake::editor().withheld = c.withheld;
    std::optional<EngineVersion> v = read_engine_version(fake::get_proc_address);
    ASSERT_EQ(v.has_value(), c.found);
    if (v) {
      EXPECT_EQ(std::tuple(v->major, v->minor, v->patch), std::tuple(4u, 5u, 3u));
    }
  }
  // Reset again so later tests start from a default editor.
  fake::reset_editor();
}

}  // namespace
}  // namespace gdext
