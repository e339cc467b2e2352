// The text API: byte offsets, character boundaries, deltas, observers and concurrent inserts.

#include <gtest/gtest.h>

#include <random>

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

// Applies a delta to the text it was made against.
std::string apply_delta(std::string text, const std::vector<DeltaOp>& delta) {
  size_t pos = 0;
  for (const auto& op : delta) {
    if (op.kind == DeltaKind::Retain) pos += op.len;
    if (op.kind == DeltaKind::Delete) text.erase(pos, op.len);
    if (op.kind == DeltaKind::Insert) {
      text.insert(pos, op.text);
      pos += op.len;
    }
  }
  return text;
}

// A character boundary at or before `at`.
uint64_t boundary(const std::string& s, uint64_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80) --at;
  return at;
}

// Four replicas edit one text at random places and receive each other's updates late, in
// random order and several in one transaction; every transaction's delta, applied to the text
// as the replica held it, must give the text it holds now, and the position index must match
// the items (enough of them that blocks split and join).
TEST(Text, DeltasOfRandomConcurrentEditsRebuildTheText) {
  std::mt19937 random(7);
  constexpr size_t replicas = 4;
  std::vector<std::unique_ptr<Doc>> docs;
  std::vector<std::string> seen(replicas);
  std::vector<std::vector<Bytes>> inbox(replicas);
  for (size_t i = 0; i < replicas; ++i) {
    docs.push_back(doc_new(i + 1));
    Text text = get_text(*docs[i], "text");
    observe_text(text, "d", [&seen, i, text](Transaction& t, Branch&) {
      seen[i] = apply_delta(seen[i], text_delta(t, text));
    });
    observe_updates(*docs[i], "u", [&inbox, i](Transaction& t, const Bytes& u) {
      if (t.origin) return;  // only this replica's own edits travel
      for (size_t k = 0; k < replicas; ++k) {
        if (k != i) inbox[k].push_back(u);
      }
    });
  }
  const std::vector<std::string> pieces{"a", "bc", "\n", "é", "😀", "xyz\n", "日本"};
  for (int round = 0; round < 3000; ++round) {
    size_t i = random() % replicas;
    Doc& d = *docs[i];
    Text text = get_text(d, "text");
    if (random() % 3 == 0 && !inbox[i].empty()) {
      // Some of the waiting updates, in random order, in one transaction.
      std::shuffle(inbox[i].begin(), inbox[i].end(), random);
      size_t take = 1 + random() % inbox[i].size();
      Transaction t(d, std::string("remote"));
      for (size_t k = 0; k < take; ++k) ASSERT_TRUE(apply_update_bytes(t, inbox[i][k]));
      inbox[i].erase(inbox[i].begin(), inbox[i].begin() + static_cast<std::ptrdiff_t>(take));
    } else {
      Transaction t(d);
      for (int ops = 1 + static_cast<int>(random() % 3); ops > 0; --ops) {
        std::string now = text_string(text);
        uint64_t at = boundary(now, random() % (now.size() + 1));
        if (random() % 3 == 0 && at < now.size()) {
          uint64_t end = boundary(now, at + 1 + random() % 12);
          if (end <= at) end = std::min<uint64_t>(now.size(), at + 4);
          end = std::min<uint64_t>(end, now.size());
          while (end < now.size() && (static_cast<unsigned char>(now[end]) & 0xc0) == 0x80) ++end;
          ASSERT_TRUE(text_remove(t, text, at, end - at));
        } else {
          ASSERT_TRUE(text_insert(t, text, at, pieces[random() % pieces.size()]));
        }
      }
    }
    ASSERT_EQ(seen[i], text_string(text)) << "round " << round;
    ASSERT_TRUE(index_matches(text.branch->positions, text.branch->start)) << "round " << round;
  }
  for (size_t i = 0; i < replicas; ++i) {
    Transaction t(*docs[i], std::string("remote"));
    for (const auto& u : inbox[i]) ASSERT_TRUE(apply_update_bytes(t, u));
  }
  for (size_t i = 0; i < replicas; ++i) {
    Text text = get_text(*docs[i], "text");
    EXPECT_EQ(seen[i], text_string(text));
    EXPECT_EQ(text_string(text), text_string(get_text(*docs[0], "text")));
    EXPECT_GT(text.branch->positions.blocks.size(), 2u);
  }
}

}  // namespace
