// Shared text documents through real clients: the relay's copy, concurrent editors converging,
// viewers kept from writing by every route, and the payload limits.

#include <gtest/gtest.h>

#include <random>

#include "relay/documents.hpp"
#include "relay/room_messages.hpp"
#include "support/relay_harness.hpp"
#include "support/room_fixture.hpp"
#include "support/session_helpers.hpp"
#include "support/yjs_peer.hpp"
#include "textdoc/text_doc.hpp"

namespace velmora::testing {
namespace {

const std::string doc_path = "res://player.gd";

std::string text_of(TextDoc& doc) {
  return ycrdt::text_string(doc.text);
}

// The relay's copy of a document as a client that opens it now sees it (as a viewer, so that
// its open can't seed anything).
std::string relay_copy(RelayHarness& h, const std::string& path) {
  Joined reader = h.must_join("Reader");
  h.set_role(reader.you, Role::Viewer);
  EXPECT_TRUE(h.send(reader, client::DocOpen{path, "ignored"}));
  auto state = h.receive_until<server::DocState>(reader);
  TextDoc doc = text_doc_new();
  EXPECT_TRUE(apply_remote_update(doc, state.update));
  EXPECT_TRUE(h.send(reader, client::Leave{}));
  return text_of(doc);
}

// An editor with its own text document following the shared one.
struct Editor {
  Joined joined;
  TextDoc doc = text_doc_new();
  std::vector<uint8_t> opened = {};  // the relay's copy as it came with the open

  void open(RelayHarness& h, const std::string& text) {
    ASSERT_TRUE(h.send(joined, client::DocOpen{doc_path, text}));
    auto state = h.receive_until<server::DocState>(joined);
    ASSERT_TRUE(apply_remote_update(doc, state.update));
    opened = state.update;
  }
  void type(RelayHarness& h, const std::string& text) {
    apply_local_text(doc, text);
    for (auto& update : take_outgoing_updates(doc)) {
      ASSERT_TRUE(h.send(joined, client::DocUpdate{doc_path, std::move(update)}));
    }
  }
  // Applies the next `count` updates that arrive for the document.
  void take(RelayHarness& h, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto update = h.receive_until<server::DocUpdate>(joined);
      EXPECT_EQ(update.path, doc_path);
      EXPECT_TRUE(apply_remote_update(doc, update.update));
    }
  }
};

// The text with one random insertion or deletion.
std::string random_edit(std::string text, std::mt19937& rng, char mark) {
  std::uniform_int_distribution<std::size_t> at(0, text.size());
  const std::size_t pos = at(rng);
  if (!text.empty() && rng() % 3 == 0) return text.erase(std::min(pos, text.size() - 1), 1);
  return text.insert(pos, std::string(1 + rng() % 3, mark));
}

TEST(Documents, ConcurrentEditorsConvergeWithTheRelaysCopy) {
  RelayHarness h;
  Editor ann{h.must_join("Ann")}, bob{h.must_join("Bob")};
  ann.open(h, "func _ready():\n\tpass\n");
  bob.open(h, "something else entirely");
  EXPECT_EQ(text_of(bob.doc), "func _ready():\n\tpass\n");  // the first open seeds the copy

  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Both edit before seeing the other's change, then both catch up.
    ann.type(h, random_edit(text_of(ann.doc), rng, 'a'));
    bob.type(h, random_edit(text_of(bob.doc), rng, 'b'));
    ann.take(h, 1);
    bob.take(h, 1);
    ASSERT_EQ(text_of(ann.doc), text_of(bob.doc));
  }
  EXPECT_EQ(relay_copy(h, doc_path), text_of(ann.doc));
}

// One editor deletes half of an emoji that the relay's copy wrote (a delete set naming only its
// second UTF-16 clock). The relay takes it and forwards it; both receiving editors then hold the
// text the reference gives for the same updates, their shadows equal their documents, and typing
// after it reaches everyone.
TEST(Documents, HalfOfAnEmojiDeletedKeepsEveryEditorInStep) {
  RelayHarness h;
  Editor ann{h.must_join("Ann")}, bob{h.must_join("Bob")}, eve{h.must_join("Eve")};
  ann.open(h, "a😀b");
  bob.open(h, "");
  eve.open(h, "");
  auto state = ycrdt::decode_update(ann.opened);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->clients.size(), 1u);
  // No structs; one client's deleted range: clock 2 ("a" is 0, the emoji 1 and 2), length 1.
  std::vector<uint8_t> cut = {0, 1};
  for (uint64_t v = state->clients.begin()->first; true; v >>= 7) {
    cut.push_back(static_cast<uint8_t>(v > 0x7f ? 0x80 | (v & 0x7f) : v));
    if (v <= 0x7f) break;
  }
  cut.insert(cut.end(), {1, 2, 1});
  ASSERT_TRUE(h.send(eve.joined, client::DocUpdate{doc_path, cut}));
  ann.take(h, 1);
  bob.take(h, 1);

  YjsPeer node;
  load_update(node, "y", ann.opened);
  call(node, {{"op", "apply"}, {"doc", "y"}, {"update", to_hex(cut)}});
  std::string expected = call(node, {{"op", "text"}, {"doc", "y"}})["text"];
  EXPECT_EQ(expected, "a\uFFFDb");
  for (Editor* e : {&ann, &bob}) {
    EXPECT_EQ(text_of(e->doc), expected);
    EXPECT_EQ(shadow_text(e->doc), expected);
  }
  EXPECT_EQ(relay_copy(h, doc_path), expected);

  ann.type(h, expected + "!");
  bob.take(h, 1);
  EXPECT_EQ(text_of(bob.doc), expected + "!");
  EXPECT_EQ(shadow_text(bob.doc), expected + "!");
  bob.type(h, ">" + expected + "!");
  ann.take(h, 1);
  EXPECT_EQ(shadow_text(ann.doc), ">" + expected + "!");
  EXPECT_EQ(relay_copy(h, doc_path), ">" + expected + "!");
}

TEST(Documents, ViewersCannotWriteByAnyRoute) {
  RelayHarness h;
  Editor viewer{h.must_join("Vic")}, ann{h.must_join("Ann")};
  h.set_role(viewer.joined.you, Role::Viewer);
  // A viewer's first open doesn't put its text into the relay's copy.
  viewer.open(h, "viewer text");
  EXPECT_EQ(text_of(viewer.doc), "");
  EXPECT_EQ(relay_copy(h, doc_path), "");

  // The first editor's open fills it, and the viewer is brought along.
  ann.open(h, "real text");
  EXPECT_EQ(text_of(ann.doc), "real text");
  viewer.take(h, 1);
  EXPECT_EQ(text_of(viewer.doc), "real text");

  // A viewer's update is dropped: nobody gets it and the copy keeps its text.
  viewer.type(h, "real text, changed by a viewer");
  EXPECT_TRUE(only<server::DocUpdate>(drain(h, ann.joined)).empty());
  ann.type(h, "real text!");
  viewer.take(h, 1);
  EXPECT_EQ(relay_copy(h, doc_path), "real text!");
}

TEST(Documents, ClosedOrNeverOpenedDocumentsGetNoUpdates) {
  RelayHarness h;
  Editor ann{h.must_join("Ann")}, bob{h.must_join("Bob")};
  ann.open(h, "one");
  bob.type(h, "two");  // never opened: dropped
  EXPECT_TRUE(only<server::DocUpdate>(drain(h, ann.joined)).empty());
  bob.open(h, "");
  ASSERT_TRUE(h.send(bob.joined, client::DocClose{doc_path}));
  drain(h, bob.joined);  // the close is handled before Ann's next update is sent
  ann.type(h, "one more");
  EXPECT_TRUE(only<server::DocUpdate>(drain(h, bob.joined)).empty());
  // The copy outlives its subscribers; a later open gets it, not its own text.
  EXPECT_EQ(relay_copy(h, doc_path), "one more");
}

// A viewer opens first (an empty copy), is made an editor and types: its updates fill the copy,
// and the next editor's open must get that text, not seed the copy with its own.
TEST(Documents, CopyFilledByUpdatesKeepsItsTextWhenTheNextEditorOpens) {
  Room room;
  add_person(room, 1, Role::Viewer);
  add_person(room, 2, Role::Editor);
  TextDoc first = text_doc_new();
  auto opened = dispatch_peer_message(room, 1, client::DocOpen{doc_path, "viewer's text"});
  auto state = messages_of<server::DocState>(opened);
  ASSERT_EQ(state.size(), 1u);
  ASSERT_TRUE(apply_remote_update(first, state[0].first.update));
  EXPECT_EQ(text_of(first), "");

  room.peers[1].role = Role::Editor;  // promoted
  apply_local_text(first, "typed after promotion");
  for (auto& update : take_outgoing_updates(first)) {
    dispatch_peer_message(room, 1, client::DocUpdate{doc_path, std::move(update)});
  }

  auto second_open = dispatch_peer_message(room, 2, client::DocOpen{doc_path, "second's text"});
  EXPECT_TRUE(messages_of<server::DocUpdate>(second_open).empty());  // nobody gets a reseed
  auto second_state = messages_of<server::DocState>(second_open);
  ASSERT_EQ(second_state.size(), 1u);
  TextDoc second = text_doc_new();
  ASSERT_TRUE(apply_remote_update(second, second_state[0].first.update));
  EXPECT_EQ(text_of(second), "typed after promotion");
}

TEST(DocumentLimits, OpensAndUpdatesAtTheLimits) {
  Room room;
  add_person(room, 1, Role::Editor);
  add_person(room, 2, Role::Editor);
  struct Case {
    const char* name;
    client::DocOpen open;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"text at the limit", {"res://big.gd", std::string(max_doc_bytes, 'x')}, true},
      {"text past the limit", {"res://big2.gd", std::string(max_doc_bytes + 1, 'x')}, false},
      {"not an engine path", {"scripts/a.gd", "x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = dispatch_peer_message(room, 1, c.open);
    EXPECT_EQ(out.size(), c.answered ? 1u : 0u);
    EXPECT_EQ(room.docs.contains(c.open.path), c.answered);
  }
  // Updates that don't decode, or come from past the size limit, are dropped.
  dispatch_peer_message(room, 2, client::DocOpen{"res://big.gd", ""});
  EXPECT_TRUE(dispatch_peer_message(room, 1, client::DocUpdate{"res://big.gd", {1, 2, 3}}).empty());
  EXPECT_TRUE(
      dispatch_peer_message(room, 1, client::DocUpdate{"res://big.gd", Bytes(max_doc_bytes + 1, 0)})
          .empty());

  // A full table takes no new path but still answers an open of a known one.
  for (std::size_t i = room.docs.size(); i < max_docs; ++i) {
    dispatch_peer_message(room, 1, client::DocOpen{"res://d" + std::to_string(i) + ".gd", ""});
  }
  ASSERT_EQ(room.docs.size(), max_docs);
  EXPECT_TRUE(dispatch_peer_message(room, 1, client::DocOpen{"res://new.gd", ""}).empty());
  EXPECT_EQ(dispatch_peer_message(room, 2, client::DocOpen{"res://d5.gd", ""}).size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
