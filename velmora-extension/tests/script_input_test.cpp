/*
 * Checks the checks applied to values a script passes in before they reach the network side.
 * Script integers are 64-bit; each one is narrowed to the width its message field holds or clamped
 * to a range, and role words are read with space and case ignored. Host keys must decode to
 * exactly 32 bytes in unpadded base64url, or their fingerprint is empty. The session calls record
 * scene paths through a SessionRecorder even when the message can't be sent, and do nothing
 * without a link.
 */
#include "lib/script_input.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/rfc4648.hpp"
#include "crypto/host_key.hpp"
#include "lib/session_calls.hpp"
#include "support/session_recorder.hpp"

namespace velmora {
namespace {

using testing::SessionRecorder;

TEST(ScriptInput, PortsAndDropSecondsStayInRange) {
  // Ports from 0 to 65535 pass unchanged; anything outside that range, down to the smallest int64,
  // is refused.
  const std::pair<std::int64_t, std::optional<std::uint16_t>> ports[] = {
      {-1, std::nullopt},    {0, 0},
      {47777, 47777},        {65535, 65535},
      {65536, std::nullopt}, {std::numeric_limits<std::int64_t>::min(), std::nullopt}};
  for (const auto& [port, expected] : ports) {
    SCOPED_TRACE(port);
    EXPECT_EQ(join_port(port), expected);
  }
  // Drop lengths are clamped into 0 to 600 rather than refused.
  const std::pair<std::int64_t, std::uint64_t> drops[] = {
      {-5, 0},    {0, 0},      {30, 30},
      {600, 600}, {1000, 600}, {std::numeric_limits<std::int64_t>::max(), 600}};
  for (const auto& [secs, expected] : drops) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(drop_seconds(secs), expected);
  }
}

TEST(ScriptInput, MessagesNarrowAndClampScriptIntegers) {
  struct Case {
    const char* name;
    ClientMessage built;
    ClientMessage expected;
  };
  // Exactly 2^32, so adding 1 or 2 shows what narrowing to 32 bits keeps.
  const std::int64_t two_to_32 = std::int64_t{1} << 32;
  // Ids wrap to their low bits (2^32 + 1 becomes 1, -1 becomes 0xffffffff), while the snapshot's
  // seq is clamped, so -3 becomes 0.
  const Case cases[] = {
      {"scene_reopen since -1 is scene_open", scene_open_message("res://s.tscn", -1),
       client::SceneOpen{"res://s.tscn", std::nullopt}},
      {"scene_reopen since 0", scene_open_message("res://s.tscn", 0),
       client::SceneOpen{"res://s.tscn", 0}},
      {"scene_close", scene_close_message("res://s.tscn"), client::SceneClose{"res://s.tscn"}},
      {"scene_op id keeps its low 32 bits", scene_op_message("p", two_to_32 + 1, {7}),
       client::SceneOp{"p", 1, {7}}},
      {"scene_op negative id", scene_op_message("p", -1, {}),
       client::SceneOp{"p", 0xffffffffu, {}}},
      {"scene_live", scene_live_message("p", {1, 2}), client::SceneLive{"p", {1, 2}}},
      {"scene_note", scene_note_message("p", {3}), client::SceneNote{"p", {3}}},
      {"snapshot seq below 0 is 0", snapshot_message("p", 5, -3, {9}),
       client::Snapshot{"p", 5, 0, {9}}},
      {"snapshot req low bits", snapshot_message("p", two_to_32 + 2, 8, {}),
       client::Snapshot{"p", 2, 8, {}}},
      {"answer with a capitalised role", answer_request_message(4, true, " ADMIN ", false),
       client::AnswerRequest{4, true, Role::Admin, false}},
      {"answer with no role gives Editor", answer_request_message(4, false, "boss", true),
       client::AnswerRequest{4, false, Role::Editor, true}},
      {"remove_peer keeps 16 bits", remove_peer_message(65537, true), client::RemovePeer{1, true}},
      {"unblock", unblock_message("a@b.c"), client::Unblock{"a@b.c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built, c.expected);
  }
  // 65538 keeps its low 16 bits, 2; an unknown role refuses the whole message, unlike
  // answer_request, which falls back to Editor.
  EXPECT_EQ(set_role_message(65538, "Viewer"), ClientMessage(client::SetRole{2, Role::Viewer}));
  EXPECT_EQ(set_role_message(3, "boss"), std::nullopt);
  EXPECT_EQ(role_word(Role::Owner), "owner");
  EXPECT_EQ(role_word(std::nullopt), "");
}

TEST(ScriptInput, FingerprintNeedsExactlyAThirtyTwoByteKey) {
  Bytes32 key{};
  // Deterministic bytes (i × 7) give a fixed, valid key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  std::string text = base64url_encode(key);
  ASSERT_EQ(text.size(), 43u);
  std::vector<std::uint8_t> short_key(key.begin(), key.begin() + 31);
  struct Case {
    const char* name;
    std::string key;
    bool valid;
  };
  // Surrounding whitespace is trimmed, but padding, a short key or the standard alphabet's '+'
  // make the key invalid.
  const Case cases[] = {
      {"valid", text, true},
      {"spaces around", "  " + text + "\n", true},
      {"empty", "", false},
      {"padded", text + "=", false},
      {"31 bytes", base64url_encode(short_key), false},
      {"standard alphabet", text.substr(0, 42) + "+", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An invalid key yields an empty fingerprint rather than an error.
    EXPECT_EQ(key_fingerprint(c.key), c.valid ? host_key_fingerprint(key) : "");
  }
}

TEST(SessionCalls, ScenePathsAreMarkedEvenWhenTheMessageCantGo) {
  SessionRecorder session;
  // Not joined: messages can't go, yet scene paths are still marked.
  session.joined = false;
  SessionLink link = session.link();
  EXPECT_FALSE(open_scene(&link, "res://s.tscn", -1));
  EXPECT_FALSE(close_scene(&link, "res://s.tscn"));
  // Opening marks the path true and closing marks it false, in call order.
  EXPECT_EQ(session.marks, (std::vector<std::pair<std::string, bool>>{{"res://s.tscn", true},
                                                                      {"res://s.tscn", false}}));
  session.joined = true;
  EXPECT_TRUE(open_scene(&link, "res://s.tscn", 12));
  // An unknown role word is refused before anything is sent.
  EXPECT_FALSE(send_set_role(&link, 2, "nobody"));
  EXPECT_TRUE(send_set_role(&link, 2, "editor"));
  EXPECT_TRUE(send_message(&link, unblock_message("x@y.z")));
  std::vector<ClientMessage> expected = {client::SceneOpen{"res://s.tscn", 12},
                                         client::SetRole{2, Role::Editor},
                                         client::Unblock{"x@y.z"}};
  EXPECT_EQ(session.sent, expected);
  // Without a network side nothing is marked or sent.
  EXPECT_FALSE(open_scene(nullptr, "res://s.tscn", -1));
  EXPECT_FALSE(send_message(nullptr, unblock_message("x@y.z")));
  // The null link added no mark; the three are the two unjoined calls and the joined open.
  EXPECT_EQ(session.marks.size(), 3u);
}

}  // namespace
}  // namespace velmora
