/*
 * Tests the per-project session settings file. session_file_json writes a fixed indented layout
 * with keys in a set order and with sets and role maps sorted, and parse_session_file reads it
 * back under strict rules. load_session_file and save_session_file keep one file per project path
 * under the config home, which ConfigHome moves into a temporary folder. Loading gives a default
 * SessionFile when the file is absent or damaged.
 */
#include "host/session_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "host/host_files.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

TEST(SessionFileJson, WritesTheIndentedLayoutInKeyOrder) {
  // Defaults: null pointer id, empty lists, both switches true, role Editor and no roles.
  SessionFile settings;
  EXPECT_EQ(session_file_json(settings),
            "{\n"
            "  \"pointer_id\": null,\n"
            "  \"allow\": [],\n"
            "  \"banned\": [],\n"
            "  \"require_approval\": true,\n"
            "  \"require_google_online\": true,\n"
            "  \"default_role\": \"Editor\",\n"
            "  \"roles\": {}\n"
            "}");
  settings.pointer_id = "drive-id";
  // allow sorts by byte order, so "Bob" with its capital comes before "amy"; roles also print in
  // key order.
  settings.allow = {"zed@x.org", "Bob@x.org", "amy@x.org"};
  settings.banned = {"eve@x.org"};
  settings.require_approval = false;
  settings.default_role = Role::Viewer;
  settings.roles = {{"zed@x.org", Role::Admin}, {"amy@x.org", Role::Owner}};
  EXPECT_EQ(session_file_json(settings),
            "{\n"
            "  \"pointer_id\": \"drive-id\",\n"
            "  \"allow\": [\n"
            "    \"Bob@x.org\",\n"
            "    \"amy@x.org\",\n"
            "    \"zed@x.org\"\n"
            "  ],\n"
            "  \"banned\": [\n"
            "    \"eve@x.org\"\n"
            "  ],\n"
            "  \"require_approval\": false,\n"
            "  \"require_google_online\": true,\n"
            "  \"default_role\": \"Viewer\",\n"
            "  \"roles\": {\n"
            "    \"amy@x.org\": \"Owner\",\n"
            "    \"zed@x.org\": \"Admin\"\n"
            "  }\n"
            "}");
  // Writing and then parsing gives back an equal value.
  EXPECT_EQ(parse_session_file(session_file_json(settings)), settings);
}

TEST(SessionFileJson, ReadsWhatTheRulesAllow) {
  // These four keys are required and the rest are optional; repeated entries in allow collapse
  // into the set.
  const std::string required =
      R"("allow": ["a", "a", "b"], "banned": [], "require_approval": false,
         "require_google_online": false)";
  auto minimal = parse_session_file("{" + required + "}");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->allow, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(minimal->default_role, Role::Editor);
  EXPECT_TRUE(minimal->roles.empty());
  EXPECT_FALSE(minimal->pointer_id);

  // Unknown keys are ignored even when repeated. default_role also accepts a one-key object naming
  // the role. A repeated key inside roles keeps the later value, so "x" ends as Owner.
  auto extras = parse_session_file("{" + required +
                                   R"(, "note": 1, "note": 2, "default_role": {"Admin": null},
                                   "roles": {"x": "Viewer", "x": "Owner"}} )");
  ASSERT_TRUE(extras);
  EXPECT_EQ(extras->default_role, Role::Admin);
  EXPECT_EQ(extras->roles.at("x"), Role::Owner);
}

TEST(SessionFileJson, RefusesDamagedFiles) {
  const std::string base = R"("allow": [], "banned": [], "require_google_online": true)";
  struct Case {
    const char* name;
    std::string text;
  };
  // Refused: a missing required key, null for a switch or role, a repeated required key,
  // wrong-case role names, non-text list entries or pointer, text after the object, a non-object
  // top level and truncated JSON.
  const Case cases[] = {
      {"required key missing", "{" + base + "}"},
      {"null switch", "{" + base + R"(, "require_approval": null})"},
      {"key twice", "{" + base + R"(, "require_approval": true, "require_approval": false})"},
      {"lower-case role", "{" + base + R"(, "require_approval": true, "default_role": "owner"})"},
      {"null role", "{" + base + R"(, "require_approval": true, "default_role": null})"},
      {"number in list", R"({"allow": [1], "banned": [], "require_approval": true,
                            "require_google_online": true})"},
      {"pointer not text", "{" + base + R"(, "require_approval": true, "pointer_id": 5})"},
      {"trailing text", "{" + base + R"(, "require_approval": true} x)"},
      {"not an object", "[]"},
      {"not json", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_session_file(c.text));
  }
}

TEST(SessionFileStore, SavesAndLoadsPerProjectAndFallsBackToDefaults) {
  testing::TempDir root;
  testing::ConfigHome home(root.path());
  // With no saved file the defaults come back.
  EXPECT_EQ(load_session_file("/projects/a"), SessionFile{});

  SessionFile settings;
  settings.banned = {"eve@x.org"};
  ASSERT_TRUE(save_session_file(settings, "/projects/a"));
  EXPECT_EQ(load_session_file("/projects/a"), settings);
  // Files are keyed by the exact project path text, so a path differing only in case finds
  // nothing.
  EXPECT_EQ(load_session_file("/projects/A"), SessionFile{});

  auto path = session_file_path("/projects/a", "json");
  ASSERT_TRUE(path);
  EXPECT_EQ(testing::read_file(*path), session_file_json(settings));
  // The saved file allows only owner read and write.
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  {
    std::ofstream damaged(*path);
    damaged << R"({"allow": ["x"], "banned": []})";
  }
  // A file missing required keys is read as defaults rather than failing the load.
  EXPECT_EQ(load_session_file("/projects/a"), SessionFile{});
}

}  // namespace
}  // namespace velmora
