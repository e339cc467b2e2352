// Interop with the reference implementation (yjs under node) as the other replica.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <utility>

#include "support/crafted_updates.hpp"
#include "support/yjs_peer.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"
#include "ycrdt/undo_manager.hpp"

namespace {

using namespace ycrdt;
using velmora::testing::call;
using velmora::testing::from_hex;
using velmora::testing::load_update;
using velmora::testing::one_char;
using velmora::testing::to_hex;
using velmora::testing::YjsPeer;
using Bytes = std::vector<uint8_t>;

// Byte offset of a code-point position.
uint64_t byte_of(const std::string& s, uint64_t cp) {
  uint64_t i = 0;
  for (; i < s.size() && cp > 0; --cp) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
  }
  return i;
}

struct Replica {
  std::unique_ptr<Doc> doc;
  Text text;
};

Replica make_replica(uint64_t client) {
  auto doc = doc_new(client);
  Text text = get_text(*doc, "text");
  return {std::move(doc), text};
}

// Runs one local edit in a transaction and returns its update.
template <class Fn>
Bytes edit(Replica& r, Fn fn) {
  Bytes update;
  observe_updates(*r.doc, "capture", [&](Transaction&, const Bytes& u) { update = u; });
  {
    Transaction t(*r.doc);
    fn(t);
  }
  unobserve_updates(*r.doc, "capture");
  return update;
}

bool apply_to(Replica& r, const Bytes& update) {
  Transaction t(*r.doc);
  return apply_update_bytes(t, update).has_value();
}

std::string ours_text(const Replica& r) {
  return text_string(r.text);
}

TEST(Interop, UpdatesFlowBothWaysWithMultiByteText) {
  YjsPeer node;
  call(node, {{"op", "new"}, {"doc", "y"}, {"client", 7}});
  auto ours = make_replica(9);
  struct Step {
    bool on_node;
    bool insert;
    uint64_t pos;
    uint64_t len;
    std::string text;
  };
  std::vector<Step> steps = {
      {true, true, 0, 0, "héllo wörld"}, {false, true, 5, 0, " 中文"}, {true, true, 2, 0, "😀😀"},
      {false, false, 1, 4, ""},          {true, false, 0, 2, ""},      {false, true, 0, 0, "𝄞x"},
      {true, true, 3, 0, "ñ"},           {false, true, 4, 0, "end😀"},
  };
  for (const auto& s : steps) {
    Bytes update;
    if (s.on_node) {
      auto answer =
          s.insert ? call(node, {{"op", "insert"}, {"doc", "y"}, {"pos", s.pos}, {"text", s.text}})
                   : call(node, {{"op", "delete"}, {"doc", "y"}, {"pos", s.pos}, {"len", s.len}});
      update = from_hex(answer["update"]);
      ASSERT_TRUE(apply_to(ours, update));
    } else {
      std::string now = ours_text(ours);
      uint64_t at = byte_of(now, s.pos);
      update = edit(ours, [&](Transaction& t) {
        if (s.insert) {
          ASSERT_TRUE(text_insert(t, ours.text, at, s.text));
        } else {
          ASSERT_TRUE(text_remove(t, ours.text, at, byte_of(now, s.pos + s.len) - at));
        }
      });
      call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(update)}});
    }
    ASSERT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], ours_text(ours));
  }
  auto sv = call(node, {{"op", "sv"}, {"doc", "y"}})["sv"].get<std::string>();
  EXPECT_EQ(decode_state_vector(from_hex(sv)).value(), doc_state_vector(*ours.doc));
  // Whole-state encodings are read by the other side too.
  auto fresh = make_replica(11);
  ASSERT_TRUE(apply_to(fresh, from_hex(call(node, {{"op", "state"}, {"doc", "y"}})["update"])));
  EXPECT_EQ(ours_text(fresh), ours_text(ours));
  load_update(node, "z", encode_state_as_update(*ours.doc));
  EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "z"}})["text"], ours_text(ours));
}

TEST(Interop, SurrogatePairCutByTheReferenceReadsTheSame) {
  YjsPeer node;
  call(node, {{"op", "new"}, {"doc", "y"}, {"client", 3}});
  auto ours = make_replica(4);
  // UTF-16 index 2 lies inside the emoji: the reference cuts the pair and inserts there.
  struct Case {
    const char* name;
    const char* code;
  };
  std::vector<Case> cases = {
      {"insert inside a pair", "text.insert(0, 'a😀b'); text.insert(2, 'x')"},
      {"delete half a pair", "text.insert(0, 'c😀d'); text.delete(2, 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = call(node, {{"op", "sv"}, {"doc", "y"}})["sv"].get<std::string>();
    call(node, {{"op", "run"}, {"doc", "y"}, {"code", c.code}});
    auto update = call(node, {{"op", "diff"}, {"doc", "y"}, {"sv", before}})["update"];
    ASSERT_TRUE(apply_to(ours, from_hex(update)));
    EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], ours_text(ours));
  }
  // Our whole state, read back by the reference, gives the same text.
  load_update(node, "z", encode_state_as_update(*ours.doc));
  EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "z"}})["text"], ours_text(ours));
}

TEST(Interop, OtherContentKindsDecodeAndReEncodeFaithfully) {
  YjsPeer node;
  call(node, {{"op", "new"}, {"doc", "y"}, {"client", 5}});
  const char* build = R"(
    text.insert(0, 'plain ')
    text.insert(6, 'bold', { bold: true })
    text.insertEmbed(3, { image: 'cat.png' })
    text.insertEmbed(1, new Y.Map())
    text.format(0, 2, { italic: true })
    text.insert(text.length, ' tail 😀')
    const arr = doc.getArray('arr')
    arr.insert(0, [1, 'two', { three: [3, null, true] }, new Uint8Array([1, 2, 3]), 2.5])
    arr.insert(1, [new Y.Doc({ guid: 'sub' })])
    doc.getMap('map').set('k', 'v')
    doc.getMap('map').set('k', 'w')
    doc.getXmlFragment('xml').insert(0, [new Y.XmlElement('p'), new Y.XmlText('x')])
    text.delete(2, 3)
  )";
  call(node, {{"op", "run"}, {"doc", "y"}, {"code", build}});
  const char* snapshot = R"(
    return JSON.stringify([text.toString(), text.toDelta().length, doc.getArray('arr').length,
      doc.getMap('map').get('k'), doc.getXmlFragment('xml').toString()])
  )";
  auto expected = call(node, {{"op", "run"}, {"doc", "y"}, {"code", snapshot}})["value"];

  auto ours = make_replica(6);
  ASSERT_TRUE(apply_to(ours, from_hex(call(node, {{"op", "state"}, {"doc", "y"}})["update"])));
  EXPECT_EQ(ours_text(ours), call(node, {{"op", "text"}, {"doc", "y"}})["text"]);
  EXPECT_FALSE(has_pending(*ours.doc));

  load_update(node, "z", encode_state_as_update(*ours.doc));
  EXPECT_EQ(call(node, {{"op", "run"}, {"doc", "z"}, {"code", snapshot}})["value"], expected);

  // A plain edit of ours next to the other content still reaches the reference intact.
  auto update = edit(ours, [&](Transaction& t) { ASSERT_TRUE(text_insert(t, ours.text, 1, "Z")); });
  call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(update)}});
  EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], ours_text(ours));
}

// Three replicas (two ours, one reference) edit concurrently and exchange updates late and in
// shuffled order; all end with the same text and state vector.
TEST(Interop, RandomConcurrentEditsConverge) {
  const std::vector<std::string> pieces = {"a",    "bc", "é",  "ñö",  "中",
                                           "文字", "😀",  "𝄞🎉", "x\n", " "};
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    YjsPeer node;
    call(node, {{"op", "new"}, {"doc", "y"}, {"client", 300}});
    std::vector<Replica> ours;
    ours.push_back(make_replica(100));
    ours.push_back(make_replica(200));
    std::vector<std::deque<Bytes>> inbox(3);  // 0, 1: ours; 2: the reference
    int held_back = 0;                        // deliveries that left something pending
    auto broadcast = [&](size_t from, const Bytes& u) {
      if (u.empty()) return;
      for (size_t to = 0; to < 3; ++to) {
        if (to != from) inbox[to].push_back(u);
      }
    };
    auto deliver = [&](size_t to, size_t count) {
      auto& box = inbox[to];
      std::shuffle(box.begin(), box.end(), rng);
      for (size_t i = 0; i < count && !box.empty(); ++i) {
        Bytes u = box.front();
        box.pop_front();
        if (to < 2) {
          ASSERT_TRUE(apply_to(ours[to], u));
          held_back += has_pending(*ours[to].doc);
        } else {
          call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(u)}});
        }
      }
    };
    for (int round = 0; round < 40; ++round) {
      for (size_t who = 0; who < 3; ++who) {
        std::string now =
            who < 2 ? ours_text(ours[who])
                    : call(node, {{"op", "text"}, {"doc", "y"}})["text"].get<std::string>();
        uint64_t chars = utf8_char_count(now);
        bool insert = chars == 0 || rng() % 3 != 0;
        uint64_t pos = rng() % (chars + 1);
        uint64_t len =
            insert ? 0 : 1 + rng() % std::min<uint64_t>(4, chars - std::min(pos, chars - 1));
        if (!insert) pos = std::min(pos, chars - len);
        std::string piece = pieces[rng() % pieces.size()];
        Bytes u;
        if (who < 2) {
          Replica& r = ours[who];
          u = edit(r, [&](Transaction& t) {
            uint64_t at = byte_of(now, pos);
            if (insert) {
              ASSERT_TRUE(text_insert(t, r.text, at, piece));
            } else {
              ASSERT_TRUE(text_remove(t, r.text, at, byte_of(now, pos + len) - at));
            }
          });
        } else {
          auto answer =
              insert ? call(node, {{"op", "insert"}, {"doc", "y"}, {"pos", pos}, {"text", piece}})
                     : call(node, {{"op", "delete"}, {"doc", "y"}, {"pos", pos}, {"len", len}});
          u = from_hex(answer["update"]);
        }
        broadcast(who, u);
      }
      // Deliver only part of each inbox, so later updates often arrive before earlier ones.
      for (size_t to = 0; to < 3; ++to) deliver(to, rng() % 3);
    }
    for (size_t to = 0; to < 3; ++to) deliver(to, inbox[to].size());
    EXPECT_GT(held_back, 0) << "no update arrived before its dependencies";
    std::string reference = call(node, {{"op", "text"}, {"doc", "y"}})["text"];
    auto sv = decode_state_vector(from_hex(call(node, {{"op", "sv"}, {"doc", "y"}})["sv"])).value();
    for (auto& r : ours) {
      EXPECT_EQ(ours_text(r), reference);
      EXPECT_EQ(doc_state_vector(*r.doc), sv);
      EXPECT_FALSE(has_pending(*r.doc));
    }
  }
}

}  // namespace

namespace {

TEST(Interop, UndoAndRedoUpdatesReachTheReference) {
  YjsPeer node;
  call(node, {{"op", "new"}, {"doc", "y"}});
  auto ours = make_replica(12);
  auto um = undo_manager_new(*ours.doc, *ours.text.branch, {{"local"}, 500, {}});
  std::vector<Bytes> updates;
  observe_updates(*ours.doc, "all", [&](Transaction&, const Bytes& u) { updates.push_back(u); });
  auto local = [&](auto fn) {
    Transaction t(*ours.doc, std::string("local"));
    fn(t);
  };
  local([&](Transaction& t) { ASSERT_TRUE(text_insert(t, ours.text, 0, "héllo 😀 wörld")); });
  stop_capturing(*um);
  local([&](Transaction& t) { ASSERT_TRUE(text_remove(t, ours.text, 1, 5)); });
  ASSERT_TRUE(undo(*um));
  ASSERT_TRUE(undo(*um));
  ASSERT_TRUE(redo(*um));
  ASSERT_TRUE(redo(*um));
  ASSERT_TRUE(undo(*um));
  for (const auto& u : updates) {
    call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(u)}});
  }
  EXPECT_EQ(ours_text(ours), "héllo 😀 wörld");
  EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], ours_text(ours));
}

}  // namespace

namespace {

// Hand-made updates that cut characters outside the Basic Multilingual Plane, applied in order
// to ours and to the reference: after each, both hold the same text, and our text's length is
// what its items add up to.
TEST(Interop, CraftedUpdatesThatCutSurrogatePairsReadTheSame) {
  // Client 3 inserts "a😀b" on root "text" (clocks: a 0, 😀 1 and 2, b 3).
  const std::string emoji = "01010300040104746578740661f09f98806200";
  struct Case {
    const char* name;
    std::vector<std::string> updates;  // hex
  };
  std::vector<Case> cases = {
      {"a peer's update that wrapped the length below zero",
       {"0105050004010474657874036822008105010384050402207784050611c3b6726c6420f09f988020e4b8adee"
        "9687c40506050e01780105010023"}},
      {"second half deleted", {emoji, "000103010201"}},
      {"first half deleted", {emoji, "000103010101"}},
      {"both halves deleted one by one", {emoji, "000103010201", "000103010101"}},
      {"inserted between the halves", {emoji, "01010900c403010302017800"}},
      {"inserted between the halves, then the right half deleted",
       {emoji, "01010900c403010302017800", "000103010201"}},
      {"deletion before the insert it cuts", {"000103010201", emoji}},
  };
  YjsPeer node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call(node, {{"op", "new"}, {"doc", c.name}});
    auto ours = make_replica(40);
    for (const auto& hex : c.updates) {
      EXPECT_TRUE(apply_to(ours, from_hex(hex)));
      call(node, {{"op", "apply"}, {"doc", c.name}, {"update", hex}});
      std::string text = ours_text(ours);
      EXPECT_EQ(text_len(ours.text), text.size());
      EXPECT_EQ(call(node, {{"op", "text"}, {"doc", c.name}})["text"], text);
    }
    // The whole state, read back by the reference, holds the same text.
    load_update(node, std::string(c.name) + " copy", encode_state_as_update(*ours.doc));
    EXPECT_EQ(call(node, {{"op", "text"}, {"doc", std::string(c.name) + " copy"}})["text"],
              ours_text(ours));
  }
}

// Array elements of the reference, cut by deletions at many places across our element index,
// survive our decoding, splitting, merging and re-encoding unchanged.
TEST(Interop, ElementsOfOtherContentSurviveCutsAndMerges) {
  YjsPeer node;
  call(node, {{"op", "new"}, {"doc", "y"}, {"client", 8}});
  const char* build = R"(
    const arr = doc.getArray('arr')
    const values = []
    for (let i = 0; i < 700; i++) values.push(i % 3 ? i : { k: 'v' + i, n: [i, null, true] })
    arr.insert(0, values)
    doc.getMap('m').set('j', 'x')
  )";
  call(node, {{"op", "run"}, {"doc", "y"}, {"code", build}});
  auto ours = make_replica(9);
  ASSERT_TRUE(apply_to(ours, from_hex(call(node, {{"op", "state"}, {"doc", "y"}})["update"])));
  std::vector<const char*> steps = {
      // Deletions on both sides of every 64th element and an insert in the middle.
      R"(const arr = doc.getArray('arr')
         for (const at of [650, 600, 450, 129, 128, 127, 65, 64, 63, 3, 0]) arr.delete(at, 1)
         arr.insert(300, ['new', 1.5]))",
      // Appends that arrive one by one and merge into the last item.
      "doc.getArray('arr').push([{ a: 'b' }, 'c'])",
      "doc.getArray('arr').push(['d'])",
      "doc.getArray('arr').delete(690, 1)",
  };
  for (const char* code : steps) {
    auto before = call(node, {{"op", "sv"}, {"doc", "y"}})["sv"].get<std::string>();
    call(node, {{"op", "run"}, {"doc", "y"}, {"code", code}});
    auto diff = call(node, {{"op", "diff"}, {"doc", "y"}, {"sv", before}})["update"];
    ASSERT_TRUE(apply_to(ours, from_hex(diff)));
  }
  const char* snapshot = "return JSON.stringify(doc.getArray('arr').toJSON())";
  load_update(node, "z", encode_state_as_update(*ours.doc));
  EXPECT_EQ(call(node, {{"op", "run"}, {"doc", "z"}, {"code", snapshot}})["value"],
            call(node, {{"op", "run"}, {"doc", "y"}, {"code", snapshot}})["value"]);
}

}  // namespace

namespace {

// Input that the reference reads leniently is read the same way: both take it or neither does,
// and the texts agree.
TEST(Interop, LenientInputIsReadAsTheReferenceReadsIt) {
  // Client 3 inserts "a😀b" (clocks: a 0, 😀 1 and 2, b 3).
  const std::string emoji = "01010300040104746578740661f09f98806200";
  struct Case {
    const char* name;
    std::vector<std::string> updates;  // hex, applied in order
  };
  std::vector<Case> cases = {
      {"bytes after the delete set", {emoji + "00ff"}},
      {"collected range of length 0", {"01010500000000", emoji}},
      {"empty string item", {"01020500040104746578740004010474657874017a00"}},
      {"empty string item between two", {emoji, "01030304840303017a84030400840304017900"}},
      // An empty item that refers to a missing client holds up its client's later structs.
      {"empty string item that waits",
       {"01030500040104746578740378c3a9840600000401047465787402616200",
        "0101060004010474657874017100"}},
      // The document holds the struct already, but its origin still cuts the emoji.
      {"known struct whose origin cuts a pair", {emoji, "01010300840301017a00"}},
      // The second listing of client 3 replaces the first, which is then never integrated.
      {"client listed twice", {"0201030004010474657874017801030004010474657874017900"}},
      {"empty deletion inside a surrogate pair", {emoji, "000103010200"}},
      {"empty deletion at an item's start", {emoji, "000103010100"}},
      // Client 3's struct again, now naming root "other" and longer: its new part "cd" follows
      // "b" in "text", where the reference links it too.
      {"known struct naming another root", {emoji, "010103000401056f746865720861f09f988062636400"}},
  };
  YjsPeer node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call(node, {{"op", "new"}, {"doc", c.name}});
    auto ours = make_replica(40);
    for (const auto& hex : c.updates) {
      EXPECT_TRUE(apply_to(ours, from_hex(hex)));
      call(node, {{"op", "apply"}, {"doc", c.name}, {"update", hex}});
      EXPECT_EQ(call(node, {{"op", "text"}, {"doc", c.name}})["text"], ours_text(ours));
      EXPECT_EQ(text_len(ours.text), ours_text(ours).size());
      // (The reference lists a client whose only struct is empty with clock 0; we don't.)
      auto sv = decode_state_vector(from_hex(call(node, {{"op", "sv"}, {"doc", c.name}})["sv"]));
      ASSERT_TRUE(sv);
      EXPECT_EQ(*sv, doc_state_vector(*ours.doc));
      // Our whole state, with what still waits, reads back as the same text.
      std::string copy = std::string(c.name) + " copy " + hex;
      load_update(node, copy, encode_state_as_update(*ours.doc));
      EXPECT_EQ(call(node, {{"op", "text"}, {"doc", copy}})["text"], ours_text(ours));
    }
  }
}

// An item may name one id as both its origin and its right origin (no editor writes that, but
// the reference takes it). It lands where the reference puts it, and our whole state is the
// reference's byte for byte, also where that state reads back elsewhere than the document shows
// it (inside an item, the reference's left neighbour no longer ends at the origin it records).
// Where the whole states differ, the reference's is the unsound one: it keeps empty collected
// ranges with the waiting item, and writes waiting deletions that came unsorted and overlapping
// at other clocks than they name ([10, 12) then [0, 4) comes out as [10, 12) and [128, 132)).
TEST(Interop, ItemsNamingOneIdOnBothSidesLandWhereTheReferencePutsThem) {
  // Client 3 inserts "abc".
  const std::string abc = "01010300040104746578740361626300";
  struct Case {
    const char* name;
    std::vector<std::string> updates;  // hex, applied in order
    bool same_whole_state;
  };
  // Inside "abc" the item goes just before that id; at a one-clock item (after the first cut)
  // the conflict scan places it, past "bc" for a higher client, straight after "a" for a lower.
  std::vector<Case> cases = {
      {"inside an item", {abc, "01010400c403010301015800"}, true},
      {"at a one-clock item, higher client", {abc, "01010400c403000300015800"}, true},
      {"at a one-clock item, lower client", {abc, "01010200c403000300015800"}, true},
      // Not the same id, but the right origin (3, 1) cuts the item that ends at the origin (3, 2).
      {"right origin before the origin in one item", {abc, "01010400c403020301015800"}, true},
      // Found by fuzzing: client 6's U+0001 and more, then an array type whose origin and right
      // origin are both (0, 0), which waits for client 0; client 0's "yz" lets it in.
      {"waiting for its client",
       {"011006000401047465787401018006000284060203696e2086060504626f6c64047472756584060604626f"
        "6c6486060a04626f6c64046e756c6cc506020603117b22696d616765223a22632e706e67227dc706100601"
        "01080103617272037d01770374776f7601016b75037d017e78c700000000000000000000000000000001"
        "050500040104746578740368220081050103840504022077840506000000ee960000",
        "010100000401047465787402797a00"},
       false},
  };
  YjsPeer node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    call(node, {{"op", "new"}, {"doc", c.name}});
    auto ours = make_replica(40);
    for (const auto& hex : c.updates) {
      ASSERT_TRUE(apply_to(ours, from_hex(hex)));
      call(node, {{"op", "apply"}, {"doc", c.name}, {"update", hex}});
      EXPECT_EQ(call(node, {{"op", "text"}, {"doc", c.name}})["text"], ours_text(ours));
      EXPECT_EQ(text_len(ours.text), ours_text(ours).size());
      EXPECT_EQ(call(node, {{"op", "sv"}, {"doc", c.name}})["sv"],
                to_hex(encode_state_vector(doc_state_vector(*ours.doc))));
      if (c.same_whole_state) {
        EXPECT_EQ(call(node, {{"op", "state"}, {"doc", c.name}})["update"],
                  to_hex(encode_state_as_update(*ours.doc)));
      }
    }
  }
}

}  // namespace

namespace {

// Long strings cut into pieces by both sides, typed on at the end of a piece whose other part
// was deleted, deleted across many pieces and brought back by undo: the replicas read the same
// text as the reference, and each of our whole states, loaded into a new reference document,
// reads it too.
TEST(Interop, LongStringsCutIntoPiecesReadTheSameAsTheReference) {
  std::string script;
  while (script.size() < 700) script += "func step(delta):\n\tpass\n";
  std::string added;
  while (added.size() < 400) added += "var value := 7\n";
  YjsPeer node;
  call(node, {{"op", "new"}, {"doc", "y"}, {"client", 300}});
  std::vector<Replica> ours;
  ours.push_back(make_replica(100));
  ours.push_back(make_replica(200));
  auto um = undo_manager_new(*ours[0].doc, *ours[0].text.branch, {{"local"}, 0, {}});
  std::vector<std::vector<Bytes>> outbox(2);  // updates of ours' own changes, not yet sent
  for (size_t who = 0; who < 2; ++who) {
    observe_updates(*ours[who].doc, "out", [&outbox, who](Transaction& t, const Bytes& u) {
      if (!t.origin || *t.origin != "remote") outbox[who].push_back(u);
    });
  }
  auto deliver = [&](size_t from, const Bytes& u) {
    for (size_t to = 0; to < 2; ++to) {
      if (to == from) continue;
      Transaction t(*ours[to].doc, std::string("remote"));
      ASSERT_TRUE(apply_update_bytes(t, u).has_value());
    }
    if (from < 2) call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(u)}});
  };
  auto flush = [&] {
    for (size_t who = 0; who < 2; ++who) {
      for (const auto& u : std::exchange(outbox[who], {})) deliver(who, u);
    }
  };
  auto by_reference = [&](nlohmann::json request) {
    request["doc"] = "y";
    deliver(2, from_hex(call(node, request)["update"]));
  };
  // Edits of ours at code-point positions, sent at once; A's undo manager tracks them.
  auto by_ours = [&](size_t who, uint64_t pos, uint64_t len, const std::string& text) {
    Replica& r = ours[who];
    std::string now = ours_text(r);
    {
      Transaction t(*r.doc, std::string("local"));
      uint64_t at = byte_of(now, pos);
      if (len > 0) {
        ASSERT_TRUE(text_remove(t, r.text, at, byte_of(now, pos + len) - at));
      }
      if (!text.empty()) {
        ASSERT_TRUE(text_insert(t, r.text, at, text));
      }
    }
    flush();
  };
  by_reference({{"op", "insert"}, {"pos", 0}, {"text", script}});
  by_ours(0, 100, 0, "x");
  by_ours(1, 300, 50, "");
  by_ours(1, 500, 0, added);
  by_reference({{"op", "insert"}, {"pos", 700}, {"text", "y"}});
  // B deletes its long insert's first part, then types on at its end, after the part left.
  by_ours(1, 500, 200, "");
  uint64_t end_of_added = 500 + 1 + utf8_char_count(added) - 200;
  by_ours(1, end_of_added, 0, "zé😀tail");
  by_reference({{"op", "insert"}, {"pos", end_of_added + 4}, {"text", "w"}});
  by_reference({{"op", "delete"}, {"pos", end_of_added - 20}, {"len", 15}});
  // A deletes across many pieces and takes it back.
  by_ours(0, 50, 400, "");
  ASSERT_TRUE(undo(*um));
  flush();
  ASSERT_TRUE(redo(*um));
  flush();
  ASSERT_TRUE(undo(*um));
  flush();

  std::string reference = call(node, {{"op", "text"}, {"doc", "y"}})["text"];
  EXPECT_NE(reference.find("zé😀twail"), std::string::npos);
  auto sv = decode_state_vector(from_hex(call(node, {{"op", "sv"}, {"doc", "y"}})["sv"])).value();
  for (size_t who = 0; who < 2; ++who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(ours_text(ours[who]), reference);
    EXPECT_EQ(doc_state_vector(*ours[who].doc), sv);
    std::string fresh = "fresh" + std::to_string(who);
    call(node, {{"op", "new"}, {"doc", fresh}});
    load_update(node, fresh, encode_state_as_update(*ours[who].doc));
    EXPECT_EQ(call(node, {{"op", "text"}, {"doc", fresh}})["text"], reference);
  }
}

}  // namespace

namespace {

// Applies an update to one of ours within limits it can't reach, and checks the bounds it
// gave: its conflict scans passed no more items than the scan bound, and the whole state grew
// by no more than the growth bound.
void apply_bounded(Replica& r, const Bytes& update) {
  const size_t before = encode_state_as_update(*r.doc).size();
  UpdateCost cost;
  uint64_t scanned = 0;
  {
    Transaction t(*r.doc);
    auto applied = apply_update_bytes(t, update, UpdateLimits{});
    ASSERT_TRUE(applied);
    cost = *applied;
    scanned = t.scan_steps;
  }
  EXPECT_LE(scanned, cost.scans);
  EXPECT_LE(scanned, cost.work);
  EXPECT_LE(encode_state_as_update(*r.doc).size(), before + cost.growth);
}

// Hands every update to a fresh replica of ours (through `apply_bounded`) and to a fresh
// reference document in one order, then compares their texts and whole states.
void expect_same_as_reference(YjsPeer& node, const std::string& name,
                              const std::vector<Bytes>& updates) {
  call(node, {{"op", "new"}, {"doc", name}});
  auto ours = make_replica(999999999);
  for (const auto& u : updates) {
    apply_bounded(ours, u);
    call(node, {{"op", "apply"}, {"doc", name}, {"update", to_hex(u)}});
  }
  EXPECT_EQ(ours_text(ours), call(node, {{"op", "text"}, {"doc", name}})["text"]);
  EXPECT_EQ(to_hex(encode_state_as_update(*ours.doc)),
            call(node, {{"op", "state"}, {"doc", name}})["update"]);
}

// Forty writers with client ids in no order start from "abcdef" and type one or two letters
// right after "abc", or after the first or second letter typed there, hearing only some of the
// others' updates between rounds: inserts at one place with many right origins, and inserts
// after concurrent ones. All updates in one shuffled order read as the reference reads them.
TEST(Interop, ManyConcurrentInsertsAtOnePlaceLandWhereTheReferencePutsThem) {
  YjsPeer node;
  for (uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto base = make_replica(1);
    Bytes start =
        edit(base, [&](Transaction& t) { ASSERT_TRUE(text_insert(t, base.text, 0, "abcdef")); });
    std::vector<Replica> writers;
    std::set<uint64_t> ids = {1};
    while (writers.size() < 40) {
      uint64_t id = 2 + rng() % 1000000;
      if (!ids.insert(id).second) continue;
      writers.push_back(make_replica(id));
      ASSERT_TRUE(apply_to(writers.back(), start));
    }
    std::vector<Bytes> updates = {start};
    for (int round = 0; round < 5; ++round) {
      for (auto& w : writers) {
        const uint64_t at =
            std::min<uint64_t>(3 + std::max<int>(0, int(rng() % 5) - 2), text_len(w.text));
        const std::string piece(1 + rng() % 2, static_cast<char>('a' + rng() % 26));
        updates.push_back(
            edit(w, [&](Transaction& t) { ASSERT_TRUE(text_insert(t, w.text, at, piece)); }));
      }
      for (auto& w : writers) {
        for (const auto& u : updates) {
          if (rng() % 4 == 0) {
            ASSERT_TRUE(apply_to(w, u));
          }
        }
      }
    }
    std::shuffle(updates.begin(), updates.end(), rng);
    expect_same_as_reference(node, "writers" + std::to_string(seed), updates);
  }
}

// Three hundred crafted characters from as many clients: most right after "c" of client 1's
// "abcdef", the rest after another crafted one; each names as right origin nothing, a later
// letter of "abcdef" or any crafted one, whatever lies between. Grouped into updates of about
// 3, 10 or 50 (so one update's structs scan past each other), taken in a shuffled order (many
// wait for others): the same text and whole state as the reference.
TEST(Interop, CraftedInsertsFromManyClientsAtOnePlaceLandWhereTheReferencePutsThem) {
  YjsPeer node;
  for (auto [seed, group_size] : {std::pair{21u, 3u}, {22u, 10u}, {23u, 50u}}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto base = make_replica(1);
    std::vector<Bytes> updates = {
        edit(base, [&](Transaction& t) { ASSERT_TRUE(text_insert(t, base.text, 0, "abcdef")); })};
    std::vector<Id> rights = {{1, 3}, {1, 4}, {1, 5}};
    std::vector<Id> crafted;
    std::set<uint64_t> ids = {1};
    Update group;
    for (int k = 0; k < 300; ++k) {
      uint64_t client = 2 + rng() % 100000;
      if (!ids.insert(client).second) continue;
      OptId origin = crafted.empty() || rng() % 4 != 0 ? some_id({1, 2})
                                                       : some_id(crafted[rng() % crafted.size()]);
      OptId right = rng() % 4 == 0 ? OptId{} : some_id(rights[rng() % rights.size()]);
      group.clients[client].push_back(
          one_char(client, origin, right, static_cast<char>('A' + k % 26)));
      crafted.push_back({client, 0});
      rights.push_back({client, 0});
      if (rng() % group_size == 0) {
        updates.push_back(encode_update(std::exchange(group, Update{})));
      }
    }
    if (!group.clients.empty()) updates.push_back(encode_update(group));
    std::shuffle(updates.begin(), updates.end(), rng);
    expect_same_as_reference(node, "crafted" + std::to_string(seed), updates);
  }
}

}  // namespace
