// The text API: byte offsets, character boundaries, deltas, observers and concurrent inserts.

#include <gtest/gtest.h>

#include <random>
#include <string>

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

namespace {

// UTF-16 units of a UTF-8 string, lone surrogates allowed.
std::u16string to_units(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

// UTF-8 of UTF-16 units; a lone surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view u) {
  std::string out;
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t cp = u[i];
    bool high = cp >= 0xd800 && cp < 0xdc00;
    if (high && i + 1 < u.size() && u[i + 1] >= 0xdc00 && u[i + 1] < 0xe000) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (u[++i] - 0xdc00);
    } else if (cp >= 0xd800 && cp < 0xe000) {
      cp = 0xfffd;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

Content string_content(std::string text) {
  Content c;
  c.kind = ContentKind::String;
  c.text = std::move(text);
  return c;
}

// Long strings, ASCII or not, cut again and again at UTF-16 offsets (some inside surrogate
// pairs), read as the same cuts of a plain copy do, whether their pieces share the bytes or hold
// their own; lengths, unit counts and re-encoding offsets agree, and merging the pieces back in
// order gives the text again.
TEST(Text, PiecesOfCutLongStringsReadAsCopiesWould) {
  struct Case {
    const char* name;
    std::string unit;
  };
  const std::vector<Case> cases{
      {"ascii", "func step(delta):\n\tpass\n"},
      {"mixed", "héllo 😀 wörld 中文 𝄞\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    while (text.size() < 5000) text += c.unit;
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(seed);
      std::mt19937 random(seed);
      // Pieces in order, each with the UTF-16 units a plain copy would hold.
      std::vector<Content> pieces;
      std::vector<std::u16string> model;
      pieces.push_back(string_content(text));
      model.push_back(to_units(text));
      for (int cut = 0; cut < 60; ++cut) {
        size_t i = random() % pieces.size();
        uint64_t len = content_len(pieces[i]);
        ASSERT_EQ(len, model[i].size());
        if (len < 2) continue;
        uint64_t at = 1 + random() % (len - 1);
        Content right = content_splice(pieces[i], at);
        std::u16string right_units = model[i].substr(at);
        model[i].resize(at);
        // What the halves read: a lone surrogate on either side becomes U+FFFD.
        model[i] = to_units(to_utf8(model[i]));
        right_units = to_units(to_utf8(right_units));
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(right));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(i) + 1, right_units);
        for (size_t k : {i, i + 1}) {
          ASSERT_EQ(content_text(pieces[k]), to_utf8(model[k])) << "cut " << cut;
          ASSERT_EQ(content_len(pieces[k]), model[k].size());
          uint64_t units = random() % (model[k].size() + 1);
          bool inside_pair = false;
          size_t byte = content_byte_offset(pieces[k], units, inside_pair);
          std::string_view piece = content_text(pieces[k]);
          EXPECT_EQ(to_units(piece.substr(0, byte)).size() + (inside_pair ? 1 : 0), units);
          EXPECT_EQ(content_units_in_prefix(pieces[k], byte) + (inside_pair ? 1 : 0), units);
        }
      }
      // A copy reads the same; merging everything back gives the cut texts one after another.
      Content copy = content_copy(pieces[0]);
      EXPECT_EQ(content_text(copy), content_text(pieces[0]));
      std::string expected;
      for (const auto& units : model) expected += to_utf8(units);
      Content whole = std::move(pieces[0]);
      for (size_t k = 1; k < pieces.size(); ++k) ASSERT_TRUE(content_merge(whole, pieces[k]));
      EXPECT_EQ(content_text(whole), expected);
      if (c.unit == cases[0].unit) {
        EXPECT_EQ(expected, text);
      }
    }
    // Typing on at the end of a piece that alone holds its buffer, then cutting what it became.
    Content held = string_content(text);
    Content tail = content_splice(held, content_len(held) / 3);
    held = Content{};
    std::string typed = text.substr(text.size() - content_text(tail).size());
    for (const char* more : {"x", "é", "😀 and on\n", "plain"}) {
      Content typing = string_content(more);
      ASSERT_TRUE(content_merge(tail, typing));
      typed += more;
    }
    ASSERT_EQ(content_text(tail), typed);
    std::u16string units = to_units(typed);
    ASSERT_EQ(content_len(tail), units.size());
    Content rest = content_splice(tail, units.size() - 7);
    EXPECT_EQ(content_text(tail), to_utf8(units.substr(0, units.size() - 7)));
    EXPECT_EQ(content_text(rest), to_utf8(units.substr(units.size() - 7)));
  }
}

}  // namespace
