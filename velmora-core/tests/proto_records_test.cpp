/*
 * Checks the text, JSON and wire forms of roles and connection routes. parse_role, role_from_json
 * and role_to_json are run against tables of inputs. Client and server messages are encoded and
 * decoded against exact byte strings, including out-of-range indexes that decoding must reject
 * with InvalidValue.
 */
#include "proto/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proto/messages.hpp"
#include "proto/role_json.hpp"

namespace velmora {
namespace {

// Each role must survive its debug name, its lower-case name and parsing; Via has only a display
// text. The ordering checks pin down that roles compare by rank, Editor < Admin < Owner, so
// reordering the enum breaks them.
TEST(RoleAndVia, HaveTheirTextForms) {
  const struct {
    Role role;
    const char* name;
    const char* lower;
  } roles[] = {{Role::Viewer, "Viewer", "viewer"},
               {Role::Editor, "Editor", "editor"},
               {Role::Admin, "Admin", "admin"},
               {Role::Owner, "Owner", "owner"}};
  for (const auto& c : roles) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(role_debug_name(c.role), c.name);
    EXPECT_EQ(role_lower_name(c.role), c.lower);
    // Parsing the lower-case name must give back the same role, which keeps the two text forms in
    // step.
    EXPECT_EQ(parse_role(c.lower), c.role);
  }
  EXPECT_EQ(via_text(Via::Local), "this PC");
  EXPECT_EQ(via_text(Via::Lan), "LAN");
  EXPECT_EQ(via_text(Via::Tunnel), "internet");
  EXPECT_LT(Role::Editor, Role::Admin);
  EXPECT_LT(Role::Admin, Role::Owner);
}

// Only ASCII letters fold case, and only surrounding white space is dropped, no-break and
// ideographic space included. A prefix, a plural, an inner space, a non-ASCII letter or a stray
// invalid byte gives none.
TEST(ParseRole, TrimsWhiteSpaceAndIgnoresAsciiCase) {
  const struct {
    const char* name;
    std::string input;
    std::optional<Role> expected;
  } cases[] = {
      {"spaces around", "  Admin  ", Role::Admin},
      {"upper case", "ADMIN", Role::Admin},
      {"tab and line end", "\tViewer\n", Role::Viewer},
      {"no-break and ideographic space",
       "\xC2\xA0"
       "editor\xE3\x80\x80",
       Role::Editor},
      {"mixed case owner", "oWnEr", Role::Owner},
      {"plural", "admins", std::nullopt},
      {"prefix", "view", std::nullopt},
      {"empty", "", std::nullopt},
      {"only spaces", "   ", std::nullopt},
      {"non-ascii letter",
       "\xC3\xA5"
       "dmin",
       std::nullopt},
      {"inner space", "ad min", std::nullopt},
      {"stray byte",
       "\xFF"
       "admin",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_role(c.input), c.expected);
  }
}

// JSON reading is stricter than parse_role. The name must match exactly in case, or be the only
// key of an object whose value is null. Writing always gives the plain string.
TEST(RoleJson, ReadsExactNamesAndUnitObjects) {
  const struct {
    const char* name;
    const char* json;
    std::optional<Role> expected;
  } cases[] = {
      {"name", R"("Admin")", Role::Admin},
      {"owner", R"("Owner")", Role::Owner},
      {"lower case", R"("owner")", std::nullopt},
      {"unit object", R"({"Editor":null})", Role::Editor},
      {"object with value", R"({"Editor":1})", std::nullopt},
      {"object with two members", R"({"Editor":null,"Admin":null})", std::nullopt},
      {"number", "2", std::nullopt},
      {"null", "null", std::nullopt},
      {"unknown name", R"("Guest")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(role_from_json(nlohmann::json::parse(c.json)), c.expected);
  }
  EXPECT_EQ(role_to_json(Role::Viewer).dump(), R"("Viewer")");
}

TEST(RecordWire, RoleAndViaAreOneByteIndexes) {
  // Decoded inside messages, where their index is checked.
  EXPECT_EQ(encode_client_message(client::SetRole{1, Role::Owner}), (Bytes{0x11, 0x01, 0x03}));
  // The last byte is the role index; Owner is 3, the highest of four roles, so 4 must be refused.
  auto bad_role = decode_client_message(Bytes{0x11, 0x01, 0x04});
  ASSERT_FALSE(bad_role);
  EXPECT_EQ(bad_role.error().kind, DecodeErrorKind::InvalidValue);

  // Byte 4 of this encoding is the Via index, 2 for Tunnel; 3 is past the three routes and must
  // fail decoding.
  PeerInfo tunnel{1, "", 0, Via::Tunnel, std::nullopt, false, Role::Viewer};
  Bytes bytes = encode_server_message(server::PeerJoined{tunnel});
  EXPECT_EQ(bytes, (Bytes{0x03, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}));
  bytes[4] = 0x03;
  auto bad_via = decode_server_message(bytes);
  ASSERT_FALSE(bad_via);
  EXPECT_EQ(bad_via.error().kind, DecodeErrorKind::InvalidValue);
}

// The 38 bytes are 5 for the length-prefixed path "a.gd", 1 for the size 0, and 32 for the hash,
// written raw without a count.
TEST(RecordWire, FileEntryIsPathSizeAndRawHash) {
  server::FileChanged changed{"a", 1, FileEntry{"a.gd", 0, {}}};
  Bytes bytes = encode_server_message(changed);
  // index, path "a", from 1, option tag, then the 38-byte entry.
  ASSERT_EQ(bytes.size(), 1u + 2u + 1u + 1u + 38u);
  // Skips the message index, the two-byte path "a", the one-byte from and the option tag.
  Bytes entry(bytes.begin() + 5, bytes.end());
  Bytes expected{0x04, 0x61, 0x2E, 0x67, 0x64, 0x00};
  expected.resize(38, 0x00);
  EXPECT_EQ(entry, expected);
}

}  // namespace
}  // namespace velmora
