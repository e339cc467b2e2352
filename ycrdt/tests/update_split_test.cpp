// Updates cut into pieces within a byte limit: each piece integrates whole, in order, here and
// in the reference, and together they give what the whole update gives.

#include <gtest/gtest.h>

#include <random>

#include "support/yjs_peer.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"
#include "ycrdt/update_split.hpp"

namespace {

using namespace ycrdt;
using velmora::testing::call;
using velmora::testing::from_hex;
using velmora::testing::load_update;
using velmora::testing::to_hex;
using velmora::testing::YjsPeer;
using Bytes = std::vector<uint8_t>;

// Each update gets its own transaction. The fatal assertion leaves only this helper, so callers
// carry on after a failed apply and the failure shows through the checks that follow.
void must_apply(Doc& doc, const Bytes& update) {
  Transaction t(doc);
  ASSERT_TRUE(apply_update_bytes(t, update).has_value());
}

// Every case here edits and reads the root text named "text".
std::string text_of(Doc& doc) {
  return text_string(get_text(doc, "text"));
}

// A byte offset at a character start, near `want`.
uint64_t char_start(const std::string& s, uint64_t want) {
  // Offsets are byte offsets into the UTF-8 string. After clamping to the size, the loop steps
  // back over continuation bytes (top bits 10). For example, in "é" (0xC3 0xA9), want 1 lands on
  // 0xA9 and moves back to 0. Offsets 0 and s.size() are returned as they are.
  uint64_t at = std::min<uint64_t>(want, s.size());
  while (at > 0 && at < s.size() && (static_cast<uint8_t>(s[at]) & 0xc0) == 0x80) --at;
  return at;
}

// Random inserts and deletions of mixed-width text by three clients that see each other's
// changes late, so that their items name one another's.
void edit_concurrently(std::vector<std::unique_ptr<Doc>>& docs, std::mt19937& rng, int rounds) {
  // The words mix one- to four-byte characters, a newline and a space, so inserts and cuts fall
  // next to multi-byte characters.
  const std::vector<std::string> words = {"a", "bc", "é", "中文", "😀", "𝄞x", "\n", "word "};
  std::vector<Bytes> sent;
  for (int round = 0; round < rounds; ++round) {
    Doc& doc = *docs[rng() % docs.size()];
    Text text = get_text(doc, "text");
    const std::string now = text_string(text);
    // The range includes now.size(), so appending at the end can be picked. The pick is then
    // snapped to a character start.
    const uint64_t at = char_start(now, rng() % (now.size() + 1));
    Bytes update;
    // The observer keeps the update of the transaction below. It stays empty if no update is
    // delivered for that transaction.
    observe_updates(doc, "sent", [&](Transaction&, const Bytes& u) { update = u; });
    {
      Transaction t(doc);
      // Removals happen in about one round in three, and only when there is text after `at`. `end`
      // is snapped back as well and can fall to `at` inside a single multi-byte character, so that
      // round edits nothing.
      if (at < now.size() && rng() % 3 == 0) {
        const uint64_t end = char_start(now, at + 1 + rng() % 6);
        if (end > at) {
          ASSERT_TRUE(text_remove(t, text, at, end - at));
        }
      } else {
        ASSERT_TRUE(text_insert(t, text, at, words[rng() % words.size()]));
      }
    }
    unobserve_updates(doc, "sent");
    if (!update.empty()) sent.push_back(update);
    // In about one round in four, every document, the author included, receives every update
    // collected since the last catch-up. Authors therefore re-apply their own updates.
    if (rng() % 4 == 0) {  // everyone catches up
      for (auto& other : docs) {
        for (const Bytes& u : sent) must_apply(*other, u);
      }
      sent.clear();
    }
  }
  // A last catch-up delivers everything still collected, so all documents end with the same state.
  for (auto& other : docs) {
    for (const Bytes& u : sent) must_apply(*other, u);
  }
}

bool reference_has_nothing_waiting(YjsPeer& node, const std::string& doc) {
  return call(node, {{"op", "run"},
                     {"doc", doc},
                     {"code",
                      "return doc.store.pendingStructs === null && "
                      "doc.store.pendingDs === null"}})["value"];
}

// What an update holds, as the reference reads it from the bytes.
StateVector reference_state_vector(YjsPeer& node, const Bytes& update) {
  // The update goes to the reference as hex and the vector comes back as hex. The reference
  // evaluates this inside its document "base", which callers must have created first.
  const std::string code =
      "return Buffer.from(Y.encodeStateVectorFromUpdate(new Uint8Array("
      "Buffer.from('" +
      to_hex(update) + "', 'hex')))).toString('hex')";
  // `.value()` on a failed decode throws instead of returning a default vector.
  return decode_state_vector(
             from_hex(call(node, {{"op", "run"}, {"doc", "base"}, {"code", code}})["value"]))
      .value();
}

struct Case {
  const char* name;
  Bytes base;    // what the receiver holds
  Bytes update;  // what it gets, split
  // The maximum size in bytes of each piece that split_update returns.
  size_t limit;
};

std::vector<Case> split_cases() {
  std::vector<Case> cases;
  // The whole state of a fresh, unedited document, used as the base when the receiver starts from
  // nothing.
  const Bytes nothing = encode_state_as_update(*doc_new(99));
  {
    // One long insert of mixed-width text: a single item cut between characters.
    auto doc = doc_new(1);
    std::string text;
    // The 400 repeats are inserted in one transaction, so the split must cut a single item many
    // times larger than the 1000-byte limit.
    for (int i = 0; i < 400; ++i) text += "ab😀中é𝄞 \n";
    {
      Transaction t(*doc);
      EXPECT_TRUE(text_insert(t, get_text(*doc, "text"), 0, text));
    }
    cases.push_back(
        {"one long insert of mixed-width text", nothing, encode_state_as_update(*doc), 1000});
  }
  {
    // Three clients editing concurrently, sent from a midpoint of one of them.
    std::mt19937 rng(11);
    std::vector<std::unique_ptr<Doc>> docs;
    for (uint64_t c : {21, 22, 23}) docs.push_back(doc_new(c));
    edit_concurrently(docs, rng, 300);
    Bytes base = encode_state_as_update(*docs[0]);
    StateVector since = doc_state_vector(*docs[0]);
    // Only docs[0]'s changes after `since` go into the update, and `base` holds what it had
    // before.
    edit_concurrently(docs, rng, 600);
    cases.push_back(
        {"concurrent edits since a midpoint", base, encode_state_as_update(*docs[0], since), 300});
  }
  {
    // Many deletions: the deleted ranges alone take several pieces.
    auto doc = doc_new(31);
    Text text = get_text(*doc, "text");
    {
      Transaction t(*doc);
      EXPECT_TRUE(text_insert(t, text, 0, std::string(3000, 'x')));
    }
    // Each removal happens after the previous one has shifted the text. Index 0 removes original
    // byte 0, and index 1 then removes original byte 2. The result is 1000 separate deleted bytes
    // at even offsets 0 to 1998, so 1000 ranges that don't merge.
    for (uint64_t at = 0; at < 1000; ++at) {
      Transaction t(*doc);
      EXPECT_TRUE(text_remove(t, text, at, 1));
    }
    cases.push_back(
        {"more deleted ranges than a piece holds", nothing, encode_state_as_update(*doc), 256});
  }
  return cases;
}

// `whole` applies the update in one go and serves as the expected result. `ours` and the reference
// get the pieces one at a time, and after each piece nothing may be waiting.
TEST(UpdateSplit, PiecesIntegrateWholeInOrderHereAndInTheReference) {
  YjsPeer node;
  for (Case& c : split_cases()) {
    SCOPED_TRACE(c.name);
    auto pieces = split_update(c.update, c.limit);
    ASSERT_TRUE(pieces);
    // More than two pieces shows the limit actually forced cuts.
    EXPECT_GT(pieces->size(), 2u);
    auto whole = doc_new(50);
    must_apply(*whole, c.base);
    must_apply(*whole, c.update);
    auto ours = doc_new(51);
    must_apply(*ours, c.base);
    load_update(node, "y", c.base);
    for (const Bytes& piece : *pieces) {
      EXPECT_LE(piece.size(), c.limit);
      must_apply(*ours, piece);
      EXPECT_FALSE(has_pending(*ours));
      call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(piece)}});
      EXPECT_TRUE(reference_has_nothing_waiting(node, "y"));
    }
    EXPECT_EQ(text_of(*ours), text_of(*whole));
    EXPECT_EQ(doc_state_vector(*ours), doc_state_vector(*whole));
    // Comparing the encodings checks that the structs, and not just the text, match byte for byte.
    EXPECT_EQ(encode_state_as_update(*ours), encode_state_as_update(*whole));
    EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], text_of(*whole));
  }
}

TEST(UpdateSplit, AnUpdateWithinTheLimitComesBackAsItWas) {
  auto doc = doc_new(3);
  {
    Transaction t(*doc);
    ASSERT_TRUE(text_insert(t, get_text(*doc, "text"), 0, "short"));
  }
  const Bytes update = encode_state_as_update(*doc);
  // A limit equal to the update's size needs no cut.
  auto pieces = split_update(update, update.size());
  ASSERT_TRUE(pieces);
  EXPECT_EQ(*pieces, std::vector<Bytes>{update});
}

// Two editors cut the same long item at different places; applied interleaved, the parts that
// overlap integrate once, here and in the reference.
TEST(UpdateSplit, PartsOfOneItemCutAtDifferentPlacesIntegrateOnce) {
  auto doc = doc_new(7);
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " 😀\n";
  {
    Transaction t(*doc);
    ASSERT_TRUE(text_insert(t, get_text(*doc, "text"), 0, text));
  }
  const Bytes whole = encode_state_as_update(*doc);
  auto small = split_update(whole, 700);
  auto large = split_update(whole, 1900);
  ASSERT_TRUE(small && large);
  ASSERT_GT(small->size(), 3u);
  // The order is the first small piece, then every large piece but the last, then the remaining
  // small pieces, then the last large piece. Clock ranges from the two splits therefore arrive
  // overlapping and out of step.
  std::vector<Bytes> order = {(*small)[0]};
  order.insert(order.end(), large->begin(), large->end() - 1);
  order.insert(order.end(), small->begin() + 1, small->end());
  order.push_back(large->back());

  YjsPeer node;
  auto ours = doc_new(8);
  // The reference starts from an empty document's state.
  load_update(node, "y", encode_state_as_update(*doc_new(9)));
  for (const Bytes& piece : order) {
    must_apply(*ours, piece);
    call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(piece)}});
  }
  EXPECT_EQ(text_of(*ours), text);
  EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], text);
  EXPECT_FALSE(has_pending(*ours));
}

TEST(UpdateSplit, JsonAndAnyElementsAreCutBetweenElements) {
  YjsPeer node;
  // The reference document uses client 5. The array items are JSON objects, and a separate text
  // insert adds content of another kind.
  call(node, {{"op", "new"}, {"doc", "y"}, {"client", 5}});
  call(node, {{"op", "run"},
              {"doc", "y"},
              {"code",
               "const arr = doc.getArray('arr'); const items = [];"
               "for (let i = 0; i < 500; i++) items.push({ n: i, s: 'v' + i });"
               "arr.insert(0, items); text.insert(0, 'beside')"}});
  // The reference's whole state, as update bytes.
  const Bytes update = from_hex(call(node, {{"op", "state"}, {"doc", "y"}})["update"]);
  auto pieces = split_update(update, 1024);
  ASSERT_TRUE(pieces);
  EXPECT_GT(pieces->size(), 5u);
  auto ours = doc_new(6);
  call(node, {{"op", "new"}, {"doc", "z"}});
  for (const Bytes& piece : *pieces) {
    EXPECT_LE(piece.size(), 1024u);
    must_apply(*ours, piece);
    EXPECT_FALSE(has_pending(*ours));
    call(node, {{"op", "apply"}, {"doc", "z"}, {"update", to_hex(piece)}});
  }
  const char* snapshot = "return JSON.stringify(doc.getArray('arr').toJSON()) + text.toString()";
  EXPECT_EQ(call(node, {{"op", "run"}, {"doc", "z"}, {"code", snapshot}})["value"],
            call(node, {{"op", "run"}, {"doc", "y"}, {"code", snapshot}})["value"]);
  // A third reference document loads our resulting state, which checks that what we re-encode
  // reads the same in the reference.
  load_update(node, "w", encode_state_as_update(*ours));
  EXPECT_EQ(call(node, {{"op", "run"}, {"doc", "w"}, {"code", snapshot}})["value"],
            call(node, {{"op", "run"}, {"doc", "y"}, {"code", snapshot}})["value"]);
}

TEST(UpdateSplit, WhatCantBeSplitIsAnError) {
  YjsPeer node;
  call(node, {{"op", "new"}, {"doc", "y"}, {"client", 5}});
  call(node,
       {{"op", "run"}, {"doc", "y"}, {"code", "doc.getMap('m').set('k', new Uint8Array(3000))"}});
  const Bytes binary = from_hex(call(node, {{"op", "state"}, {"doc", "y"}})["update"]);
  auto long_text = doc_new(4);
  {
    Transaction t(*long_text);
    ASSERT_TRUE(text_insert(t, get_text(*long_text, "text"), 0, std::string(2000, 'x')));
  }
  struct ErrorCase {
    const char* name;
    Bytes update;
    size_t limit;
    Error error;
  };
  // The 3000-byte binary value is one element that can't be divided. The 2000 one-byte characters
  // could be cut, but not into pieces of 100 bytes. Every byte 0xff has its continuation bit set,
  // so the first integer never ends.
  const ErrorCase cases[] = {
      {"binary content larger than a piece", binary, 1024, Error::TooLargeToSplit},
      {"a limit below the smallest piece", encode_state_as_update(*long_text), 100,
       Error::TooLargeToSplit},
      {"bytes that don't decode", Bytes(300, 0xff), 256, Error::IntegerOverflow},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = split_update(c.update, c.limit);
    ASSERT_FALSE(pieces);
    EXPECT_EQ(pieces.error(), c.error);
  }
}

// The state vector is read from the update bytes alone, without applying them, and compared with
// what the reference computes from the same bytes.
TEST(UpdateSplit, TheStateVectorOfAnUpdateIsReadAsTheReferenceReadsIt) {
  YjsPeer node;
  call(node, {{"op", "new"}, {"doc", "base"}});
  std::vector<Bytes> updates;
  for (Case& c : split_cases()) {
    updates.push_back(c.update);
    auto pieces = split_update(c.update, c.limit);
    ASSERT_TRUE(pieces);
    updates.push_back(pieces->back());  // starts past clock 0, or holds only deletions
    // The second piece starts partway through the update.
    updates.push_back((*pieces)[1]);
  }
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    auto ours = update_state_vector(updates[i]);
    ASSERT_TRUE(ours);
    EXPECT_EQ(*ours, reference_state_vector(node, updates[i]));
  }
  // A lone 0xff can't be decoded, so no state vector is returned.
  EXPECT_FALSE(update_state_vector(Bytes{0xff}));
}

}  // namespace
