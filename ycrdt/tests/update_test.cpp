// Update decoding, pending updates, idempotence and malformed input.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/yjs_peer.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

using namespace ycrdt;
using velmora::testing::from_hex;
using Bytes = std::vector<uint8_t>;

// Makes edits on a document and collects one update per transaction.
struct Recorder {
  std::unique_ptr<Doc> doc;
  Text text;
  std::vector<Bytes> updates;
};

Recorder make_recorder(uint64_t client) {
  auto doc = doc_new(client);
  Text text = get_text(*doc, "text");
  return {std::move(doc), text, {}};
}

void record(Recorder& r, uint64_t at, std::string_view ins, uint64_t del = 0) {
  Bytes update;
  observe_updates(*r.doc, "rec", [&](Transaction&, const Bytes& u) { update = u; });
  {
    Transaction t(*r.doc);
    if (del > 0) {
      ASSERT_TRUE(text_remove(t, r.text, at, del));
    }
    if (!ins.empty()) {
      ASSERT_TRUE(text_insert(t, r.text, at, ins));
    }
  }
  unobserve_updates(*r.doc, "rec");
  r.updates.push_back(update);
}

Result<void> apply_bytes(Doc& doc, const Bytes& u) {
  Transaction t(doc);
  return apply_update_bytes(t, u);
}

TEST(Update, AnyDeliveryOrderConvergesThroughPendingStructsAndDeletes) {
  auto a = make_recorder(1);
  record(a, 0, "hello");
  record(a, 5, " wörld");
  record(a, 0, "😀");
  record(a, 4, "", 3);  // deletes "llo"... in bytes after the emoji
  record(a, 2, "");     // no change: produces no update
  record(a, 1, "", 0);
  std::vector<Bytes> updates;
  for (auto& u : a.updates) {
    if (!u.empty()) updates.push_back(u);
  }
  std::string expected = text_string(a.text);
  std::vector<size_t> order(updates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    auto b = doc_new(2);
    for (size_t i : order) ASSERT_TRUE(apply_bytes(*b, updates[i]));
    EXPECT_EQ(text_string(get_text(*b, "text")), expected);
    EXPECT_FALSE(has_pending(*b));
    EXPECT_EQ(doc_state_vector(*b), doc_state_vector(*a.doc));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Update, PendingStructsAreKeptInTheWholeStateEncoding) {
  auto a = make_recorder(1);
  record(a, 0, "ab");
  record(a, 2, "cd");
  auto b = doc_new(2);
  ASSERT_TRUE(apply_bytes(*b, a.updates[1]));  // depends on the first, which is missing
  EXPECT_TRUE(has_pending(*b));
  EXPECT_EQ(text_string(get_text(*b, "text")), "");
  // A third replica that gets b's whole state and then the first update sees everything.
  auto c = doc_new(3);
  ASSERT_TRUE(apply_bytes(*c, encode_state_as_update(*b)));
  ASSERT_TRUE(apply_bytes(*c, a.updates[0]));
  EXPECT_EQ(text_string(get_text(*c, "text")), "abcd");
  EXPECT_FALSE(has_pending(*c));
}

TEST(Update, ReapplyingChangesNothing) {
  auto a = make_recorder(1);
  record(a, 0, "abc");
  record(a, 1, "", 1);
  auto b = doc_new(2);
  auto whole = encode_state_as_update(*a.doc);
  for (int i = 0; i < 3; ++i) {
    for (const auto& u : a.updates) ASSERT_TRUE(apply_bytes(*b, u));
    ASSERT_TRUE(apply_bytes(*b, whole));
  }
  EXPECT_EQ(text_string(get_text(*b, "text")), "ac");
  EXPECT_EQ(encode_state_as_update(*b), whole);
  // Re-applying a blocked update doesn't grow what waits.
  auto c = doc_new(3);
  ASSERT_TRUE(apply_bytes(*c, a.updates[1]));
  auto waiting = encode_state_as_update(*c);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(apply_bytes(*c, a.updates[1]));
  EXPECT_EQ(encode_state_as_update(*c), waiting);
  ASSERT_TRUE(apply_bytes(*c, a.updates[0]));
  EXPECT_EQ(text_string(get_text(*c, "text")), "ac");
  // Nor does one that ends in an empty item (client 5's "xé", then "" after client 6's first).
  auto d = doc_new(3);
  Bytes empty_waits = from_hex("01020500040104746578740378c3a98406000000");
  ASSERT_TRUE(apply_bytes(*d, empty_waits));
  waiting = encode_state_as_update(*d);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(apply_bytes(*d, empty_waits));
  EXPECT_EQ(encode_state_as_update(*d), waiting);
}

TEST(Update, MalformedInputIsAnErrorAndLeavesTheDocumentAlone) {
  auto a = make_recorder(1);
  record(a, 0, "héllo 😀 wörld");
  record(a, 3, "", 4);
  auto whole = encode_state_as_update(*a.doc);
  // Every strict prefix of a valid update fails to decode.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    Bytes part(whole.begin(), whole.begin() + cut);
    auto b = doc_new(2);
    EXPECT_FALSE(apply_bytes(*b, part)) << cut;
    EXPECT_EQ(text_string(get_text(*b, "text")), "");
    EXPECT_TRUE(doc_state_vector(*b).clocks.empty());
  }
  struct Case {
    const char* name;
    Bytes input;
  };
  // (Trailing bytes and structs of length 0 are read as the reference reads them: see the
  // interop tests.)
  std::vector<Case> cases = {
      {"unknown content", {1, 1, 5, 0, 11, 1, 4, 't', 'e', 'x', 't', 0}},
      {"huge struct count", {1, 0xff, 0xff, 0xff, 0x0f, 5, 0}},
      {"invalid utf-8 text", {1, 1, 5, 0, 4, 1, 4, 't', 'e', 'x', 't', 1, 0xff, 0}},
      {"origin never seen", {1, 1, 5, 0, 0x84, 5, 9, 1, 'x', 0}},
      {"origin and right origin are the item itself", {1, 1, 5, 0, 0xc4, 5, 0, 5, 0, 1, 'x', 0}},
      // A deleted range ending past 2^53 would re-encode to a length no decoder takes.
      {"deletion past 2^53", {0, 1, 1, 1, 5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f}},
      // Likewise a struct ending at 2^53: its end is a clock the document's state must write.
      {"struct ending at 2^53",
       {1, 2, 5, 0, 0, 1, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = doc_new(2);
    EXPECT_FALSE(apply_bytes(*b, c.input));
  }
  // Random mutations never crash; whatever decodes leaves a readable document.
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    Bytes x = whole;
    for (int k = 0; k < 3; ++k) x[rng() % x.size()] = static_cast<uint8_t>(rng());
    auto b = doc_new(2);
    (void)apply_bytes(*b, x);
    (void)text_string(get_text(*b, "text"));
    (void)encode_state_as_update(*b);
  }
}

TEST(Update, DecodesGcSkipAndLegacyJsonContent) {
  // Client 5: a GC of 2, a Skip of 1, then a JSON item with two elements on root "text".
  Bytes raw = {1,   3,   5,   0, 0, 2,   10,  1,   2, 1,   4, 't',
               'e', 'x', 't', 2, 3, '"', 'a', '"', 1, '1', 0};
  auto u = decode_update(raw);
  ASSERT_TRUE(u);
  const auto& refs = u->clients.at(5);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].kind, StructKind::Gc);
  EXPECT_EQ(refs[1].kind, StructKind::Skip);
  EXPECT_EQ(refs[2].id.clock, 3u);
  EXPECT_EQ(refs[2].len, 2u);
  EXPECT_EQ(encode_update(*u), raw);
  auto doc = doc_new(1);
  ASSERT_TRUE(apply_bytes(*doc, raw));
  EXPECT_EQ(state_of(doc_state_vector(*doc), 5), 2u);  // the skipped clock keeps the JSON pending
  EXPECT_TRUE(has_pending(*doc));
}

}  // namespace

namespace {

// An update that fails partway (a struct naming a clock of its own client that it can't follow)
// is refused as a whole, even when the structs before it could be integrated, and also when the
// failure only shows once an earlier pending struct gets its dependencies.
TEST(Update, AnUpdateThatFailsPartwayChangesNothing) {
  // Client 7 inserts "hi" at the start of root "text".
  const Bytes hi = {1, 7, 0, 4, 1, 4, 't', 'e', 'x', 't', 2, 'h', 'i'};
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> accepted;  // applied first, each succeeding
    Bytes refused;
  };
  std::vector<Case> cases = {
      {"origin past its own clock after a good struct",
       {},
       concat({{2}, hi, {1, 5, 0, 0x84, 5, 9, 1, 'x', 0}})},
      {"right origin past its own clock", {}, concat({{2}, hi, {1, 5, 0, 0x44, 5, 3, 1, 'x', 0}})},
      {"parent past its own clock", {}, concat({{2}, hi, {1, 5, 0, 0x04, 0, 5, 4, 1, 'x', 0}})},
      {"failure surfaces when a pending struct can go on",
       {concat({{2}, hi, {1, 5, 1, 0x84, 5, 9, 1, 'x', 0}})},
       {1, 1, 5, 0, 4, 1, 4, 't', 'e', 'x', 't', 1, 'y', 1, 1, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = make_recorder(1);
    record(a, 0, "abc");
    for (const auto& u : c.accepted) ASSERT_TRUE(apply_bytes(*a.doc, u));
    auto before = encode_state_as_update(*a.doc);
    std::string text = text_string(a.text);
    Bytes seen;
    observe_updates(*a.doc, "seen", [&](Transaction&, const Bytes& u) { seen = u; });
    auto applied = apply_bytes(*a.doc, c.refused);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), Error::UnknownItem);
    EXPECT_EQ(text_string(a.text), text);
    EXPECT_EQ(encode_state_as_update(*a.doc), before);
    EXPECT_TRUE(seen.empty());
  }
}

// A struct of a client the document holds, cut after the clocks it holds, whose remainder names
// an entry of another type's map: the remainder continues its first part in "text" and the text
// stays. (Yjs links the remainder into the text's list as that entry and deletes the text's item
// before it as the entry's old value: its text reads "", in a list holding two types' items.)
TEST(Update, AKnownStructsRemainderNamingAMapEntryStaysInItsFirstPartsType) {
  auto a = make_recorder(9);
  // Client 3 inserts "abc" into root "text".
  ASSERT_TRUE(apply_bytes(*a.doc, {1, 1, 3, 0, 4, 1, 4, 't', 'e', 'x', 't', 3, 'a', 'b', 'c', 0}));
  // Client 3 from clock 1: five deleted clocks under key "" of root "".
  ASSERT_TRUE(apply_bytes(*a.doc, {1, 1, 3, 1, 0x21, 1, 0, 0, 5, 0}));
  EXPECT_EQ(text_string(a.text), "abc");
  EXPECT_EQ(text_len(a.text), 3u);
  EXPECT_EQ(state_of(doc_state_vector(*a.doc), 3), 6u);
  auto copy = doc_new(4);
  ASSERT_TRUE(apply_bytes(*copy, encode_state_as_update(*a.doc)));
  EXPECT_EQ(text_string(get_text(*copy, "text")), "abc");
  EXPECT_EQ(encode_state_as_update(*copy), encode_state_as_update(*a.doc));
}

// Content of one-byte elements stays about as compact as the update that carries it, whatever
// cuts it: the pieces share the bytes that decoding kept, not a string object per element.
TEST(Update, ElementContentStaysCompactThroughCuts) {
  // Client 5: one Any item on root "text" with 100000 one-byte elements (true), then deletions
  // of every tenth element in a second update.
  const uint64_t count = 100000;
  auto var_uint = [](Bytes& b, uint64_t v) {
    for (; v > 0x7f; v >>= 7) b.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    b.push_back(static_cast<uint8_t>(v));
  };
  Bytes any = {1, 1, 5, 0, 8, 1, 4, 't', 'e', 'x', 't'};
  var_uint(any, count);
  any.insert(any.end(), count, 120);
  any.push_back(0);
  Bytes cuts = {0, 1, 5};
  var_uint(cuts, count / 10);
  for (uint64_t clock = 5; clock < count; clock += 10) {
    var_uint(cuts, clock);
    var_uint(cuts, 1);
  }
  auto doc = doc_new(1);
  ASSERT_TRUE(apply_bytes(*doc, any));
  ASSERT_TRUE(apply_bytes(*doc, cuts));
  const auto& items = doc->store.clients.at(5);
  ASSERT_EQ(items.size(), 2 * count / 10 + 1);
  // Every live piece still reads from the one buffer that decoding made.
  const ElementBuffer* buffer = items[0]->content.extra->elements.buffer.get();
  for (const Item* item : items) {
    if (item->deleted) continue;
    EXPECT_EQ(item->content.extra->elements.buffer.get(), buffer);
  }
  EXPECT_EQ(buffer->bytes.size(), count);
  // And the whole state re-encodes to the same elements.
  auto copy = doc_new(2);
  ASSERT_TRUE(apply_bytes(*copy, encode_state_as_update(*doc)));
  EXPECT_EQ(encode_state_as_update(*copy), encode_state_as_update(*doc));
}

}  // namespace
