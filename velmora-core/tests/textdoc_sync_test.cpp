// Bringing copies of a shared document in step: the update that fills an empty copy with a text,
// alike from every editor, and what one copy lacks of another.

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "support/yjs_peer.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/update_split.hpp"

namespace velmora {
namespace {

using testing::call;
using testing::load_update;
using testing::to_hex;
using testing::YjsPeer;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t only_client(const Bytes& update) {
  auto decoded = ycrdt::decode_update(update);
  EXPECT_TRUE(decoded && decoded->clients.size() == 1);
  return decoded && !decoded->clients.empty() ? decoded->clients.begin()->first : 0;
}

TEST(TextDocSync, SeedsOfOneTextAreAlikeAndAddItOnce) {
  std::string mixed;
  for (int i = 0; i < 200; ++i) mixed += "func _f" + std::to_string(i) + "():\n\tprint(\"é😀中\")\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a script of mixed-width text", mixed},
      {"text that isn't UTF-8", "a\xff" + mixed},
      {"one character", "x"},
  };
  YjsPeer node;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = to_valid_utf8(c.text);
    const Bytes seed = seed_update(c.text);
    EXPECT_EQ(seed_update(c.text), seed);
    // Two editors cut the same seed differently; their parts reach a copy interleaved.
    auto small = ycrdt::split_update(seed, 1000);
    ASSERT_TRUE(small);
    std::vector<Bytes> parts = *small;
    parts.insert(parts.begin() + 1, seed);
    TextDoc copy = text_doc_new();
    for (const Bytes& part : parts) ASSERT_TRUE(apply_remote_update(copy, part));
    EXPECT_EQ(shadow_text(copy), want);
    EXPECT_EQ(shadow_text(copy),
              ycrdt::text_string(ycrdt::get_text(*text_doc_from_string(c.text), "text")));
    load_update(node, "y", seed);
    EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], want);
  }
  // Different texts come from different clients, so that neither hides the other.
  const Bytes one = seed_update("one\n");
  const Bytes two = seed_update("two\n");
  EXPECT_NE(only_client(one), only_client(two));
  TextDoc both = text_doc_new();
  ASSERT_TRUE(apply_remote_update(both, one));
  ASSERT_TRUE(apply_remote_update(both, two));
  EXPECT_EQ(shadow_text(both).size(), 8u);
  auto nothing = ycrdt::decode_update(seed_update(""));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->clients.empty());
}

// An editor away from the session keeps typing in a large script while another changes the
// shared copy; what it sends back after merging the copy is small, and brings the copy (and the
// reference reading it) to the same text.
TEST(TextDocSync, WhatACopyLacksBringsItInStep) {
  std::string script;
  for (int i = 0; i < 5000; ++i)
    script += "var v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  TextDoc relay = text_doc_new();
  ASSERT_TRUE(apply_remote_update(relay, seed_update(script)));
  TextDoc away = text_doc_new();
  ASSERT_TRUE(apply_remote_update(away, encode_text_doc(relay)));
  ASSERT_TRUE(apply_local_text(away, script + "# typed while away\n"));
  ASSERT_TRUE(apply_local_text(relay, "# from another editor\n" + script));

  const Bytes relay_state = encode_text_doc(relay);
  auto relay_has = ycrdt::update_state_vector(relay_state);
  ASSERT_TRUE(relay_has);
  ASSERT_TRUE(apply_remote_update(away, relay_state));
  const Bytes missing = encode_text_doc_since(away, *relay_has);
  EXPECT_LT(missing.size(), 200u);
  ASSERT_TRUE(apply_remote_update(relay, missing));
  const std::string both = "# from another editor\n" + script + "# typed while away\n";
  EXPECT_EQ(shadow_text(relay), both);
  EXPECT_EQ(shadow_text(away), both);

  YjsPeer node;
  load_update(node, "y", relay_state);
  call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(missing)}});
  EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], both);
}

}  // namespace
}  // namespace velmora
