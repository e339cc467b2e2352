// The text API: byte offsets, character boundaries, deltas, observers and concurrent inserts.

#include <gtest/gtest.h>

#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

using namespace ycrdt;
using Bytes = std::vector<uint8_t>;

TEST(Text, RefusesPositionsOutsideTheTextOrInsideACharacter) {
  auto doc = doc_new(1);
  Text text = get_text(*doc, "text");
  {
    Transaction t(*doc);
    ASSERT_TRUE(text_insert(t, text, 0, "aé😀b"));  // bytes: a(0) é(1-2) 😀(3-6) b(7)
  }
  struct Case {
    const char* name;
    bool insert;
    uint64_t index;
    uint64_t len;
    Error expected;
  };
  std::vector<Case> cases = {
      {"insert past end", true, 9, 0, Error::IndexOutOfRange},
      {"insert inside é", true, 2, 0, Error::NotCharBoundary},
      {"insert inside emoji", true, 5, 0, Error::NotCharBoundary},
      {"remove past end", false, 7, 2, Error::IndexOutOfRange},
      {"remove from inside", false, 4, 3, Error::NotCharBoundary},
      {"remove up to inside", false, 0, 2, Error::NotCharBoundary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction t(*doc);
    auto r = c.insert ? text_insert(t, text, c.index, "x") : text_remove(t, text, c.index, c.len);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  {
    Transaction t(*doc);
    EXPECT_EQ(text_insert(t, text, 0, "\xff").error(), Error::InvalidUtf8);
  }
  EXPECT_EQ(text_string(text), "aé😀b");
  Transaction t(*doc);
  ASSERT_TRUE(text_remove(t, text, 3, 4));
  ASSERT_TRUE(text_insert(t, text, 1, "中"));
  commit(t);
  EXPECT_EQ(text_string(text), "a中éb");
  EXPECT_EQ(text_len(text), 7u);
}

TEST(Text, ObserverSeesRemoteChangesAsADeltaInBytes) {
  auto a = doc_new(1);
  auto b = doc_new(2);
  Text ta = get_text(*a, "text");
  Text tb = get_text(*b, "text");
  Bytes update;
  observe_updates(*a, "u", [&](Transaction&, const Bytes& u) { update = u; });
  std::vector<std::vector<DeltaOp>> seen;
  std::vector<std::optional<std::string>> origins;
  observe_text(tb, "d", [&](Transaction& t, Branch&) {
    seen.push_back(text_delta(t, tb));
    origins.push_back(t.origin);
  });
  auto sync = [&] {
    Transaction t(*b, std::string("remote"));
    ASSERT_TRUE(apply_update_bytes(t, update));
  };
  {
    Transaction t(*a);
    ASSERT_TRUE(text_insert(t, ta, 0, "héllo"));
  }
  sync();
  {
    Transaction t(*a);
    ASSERT_TRUE(text_remove(t, ta, 1, 2));
    ASSERT_TRUE(text_insert(t, ta, 4, "😀"));
  }
  sync();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<DeltaOp>{{DeltaKind::Insert, 6, "héllo"}}));
  EXPECT_EQ(seen[1], (std::vector<DeltaOp>{{DeltaKind::Retain, 1, ""},
                                           {DeltaKind::Delete, 2, ""},
                                           {DeltaKind::Retain, 3, ""},
                                           {DeltaKind::Insert, 4, "😀"}}));
  EXPECT_EQ(origins[1], std::optional<std::string>("remote"));
  EXPECT_EQ(text_string(tb), "hllo😀");
}

TEST(Text, ConcurrentInsertsAtOnePlaceOrderTheSameEverywhere) {
  auto base = doc_new(1);
  Text text = get_text(*base, "text");
  {
    Transaction t(*base);
    ASSERT_TRUE(text_insert(t, text, 0, "ab"));
  }
  auto whole = encode_state_as_update(*base);
  std::vector<std::unique_ptr<Doc>> docs;
  std::vector<Bytes> edits;
  for (uint64_t client : {30, 10, 20}) {
    docs.push_back(doc_new(client));
    Doc& d = *docs.back();
    Transaction t0(d);
    ASSERT_TRUE(apply_update_bytes(t0, whole));
    commit(t0);
    auto before = doc_state_vector(d);
    Transaction t(d);
    ASSERT_TRUE(text_insert(t, get_text(d, "text"), 1, std::to_string(client)));
    commit(t);
    edits.push_back(encode_state_as_update(d, before));
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    for (size_t k = 0; k < edits.size(); ++k) {
      Transaction t(*docs[i]);
      ASSERT_TRUE(apply_update_bytes(t, edits[(i + k) % edits.size()]));
    }
  }
  // The lower client id goes first among inserts with the same origins.
  for (auto& d : docs) EXPECT_EQ(text_string(get_text(*d, "text")), "a102030b");
}

}  // namespace
