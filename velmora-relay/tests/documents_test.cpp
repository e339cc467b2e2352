// Shared text documents through real clients: the relay's copy, concurrent editors converging,
// viewers kept from writing by every route, and the payload limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "crypto/secure_channel.hpp"
#include "relay/admin.hpp"
#include "relay/documents.hpp"
#include "relay/room_messages.hpp"
#include "relay/scenes.hpp"
#include "support/crafted_updates.hpp"
#include "support/doc_table.hpp"
#include "support/relay_harness.hpp"
#include "support/room_fixture.hpp"
#include "support/session_helpers.hpp"
#include "support/yjs_peer.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/doc.hpp"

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

// `count` one-character inserts right after `origin`, each from its own client: `first_client`
// and every other id above it, so that a batch starting one higher interleaves with this one.
Bytes interleaving_inserts(ycrdt::Id origin, std::uint64_t first_client, std::size_t count) {
  return inserts_at_one_place(origin, first_client, count, 2);
}

// The client id of the first struct in a document state.
std::uint64_t first_client(const Bytes& state) {
  auto decoded = ycrdt::decode_update(state);
  EXPECT_TRUE(decoded && !decoded->clients.empty());
  return decoded ? decoded->clients.begin()->first : 0;
}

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

  // A viewer's update is refused: nobody gets it, the copy keeps its text, and the viewer is
  // told which document wasn't changed.
  viewer.type(h, "real text, changed by a viewer");
  EXPECT_TRUE(only<server::DocUpdate>(drain(h, ann.joined)).empty());
  auto told = only<server::NotAllowed>(drain(h, viewer.joined));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].reason, viewer_change_reason(doc_path));
  ann.type(h, "real text!");
  viewer.take(h, 1);
  EXPECT_EQ(relay_copy(h, doc_path), "real text!");
}

// The host makes a typing editor a viewer: the relay decides by the order of her messages. What
// she sent before the change reaches everyone; what she sent after it, before hearing of it, is
// refused and answered naming the document; opening it again gives her the shared text.
TEST(Documents, ADemotionRefusesTheChangesAfterItInOrderAndSaysSo) {
  RelayHarness h;
  Editor ann{h.must_join("Ann")}, bob{h.must_join("Bob")};
  ann.open(h, "base");
  bob.open(h, "");
  ann.type(h, "base 1");
  drain(h, ann.joined);  // handled before the role change
  ASSERT_TRUE(set_peer_role(*h.relay, ann.joined.you, Role::Viewer));
  ann.type(h, "base 12");  // sent before she read of the change
  ann.type(h, "base 123");

  auto seen = drain(h, ann.joined);
  ASSERT_FALSE(only<server::PeerUpdated>(seen).empty());
  EXPECT_EQ(only<server::NotAllowed>(seen),
            (std::vector<server::NotAllowed>{{viewer_change_reason(doc_path)},
                                             {viewer_change_reason(doc_path)}}));
  bob.take(h, 1);
  EXPECT_TRUE(only<server::DocUpdate>(drain(h, bob.joined)).empty());
  EXPECT_EQ(text_of(bob.doc), "base 1");

  // Her copy goes back to the shared one by opening it again.
  ann.doc = text_doc_new();
  ann.open(h, "");
  EXPECT_EQ(text_of(ann.doc), "base 1");
  EXPECT_EQ(relay_copy(h, doc_path), "base 1");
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

// While one editor types, another opens the document: it gets the state, then exactly the
// updates made after it, so applying them as they arrive leaves it in step with nothing waiting.
TEST(Documents, AnOpenDuringUpdatesGetsTheStateThenTheUpdatesAfterIt) {
  RelayHarness h;
  Editor ann{h.must_join("Ann")}, bob{h.must_join("Bob")};
  ann.open(h, "start\n");
  std::string text = "start\n";
  for (int i = 0; i < 200; ++i) {
    text += static_cast<char>('a' + i % 26);
    ann.type(h, text);
    if (i == 60) {
      ASSERT_TRUE(h.send(bob.joined, client::DocOpen{doc_path, "ignored"}));
    }
  }
  drain(h, ann.joined);
  auto seen = drain(h, bob.joined);
  auto first = std::find_if(seen.begin(), seen.end(), [](const ServerMessage& m) {
    return std::holds_alternative<server::DocState>(m) ||
           std::holds_alternative<server::DocUpdate>(m);
  });
  ASSERT_NE(first, seen.end());
  ASSERT_TRUE(std::holds_alternative<server::DocState>(*first))
      << "an update came before the state";
  ASSERT_TRUE(apply_remote_update(bob.doc, std::get<server::DocState>(*first).update));
  for (auto it = std::next(first); it != seen.end(); ++it) {
    if (auto* update = std::get_if<server::DocUpdate>(&*it)) {
      ASSERT_TRUE(apply_remote_update(bob.doc, update->update));
    }
  }
  EXPECT_EQ(text_of(bob.doc), text);
  EXPECT_FALSE(ycrdt::has_pending(*bob.doc.doc));
}

// One editor sends two updates of 20,000 one-character inserts at one place, each from its own
// client (about 200 KB each; the second's ids between the first's): both are refused with the
// reason, while another editor of the document and a peer without it are answered at once and
// get nothing of them, and the relay's copy stays as it was.
TEST(DocumentLimits, OneEditorsCostlyUpdatesHoldNobodyUpAndAreRefused) {
  RelayHarness h;
  Editor ann{h.must_join("Ann")}, bob{h.must_join("Bob")};
  Joined cid = h.must_join("Cid");
  ann.open(h, "abcdef");
  bob.open(h, "");
  const std::uint64_t base = first_client(ann.opened);
  for (std::uint64_t first : {1000u, 1001u}) {
    auto update = interleaving_inserts({base, 2}, first, 20000);
    ASSERT_TRUE(h.send(ann.joined, client::DocUpdate{doc_path, std::move(update)}));
  }
  EXPECT_TRUE(drain(h, cid).empty());
  EXPECT_TRUE(only<server::DocUpdate>(drain(h, bob.joined)).empty());
  // Each refusal waits for the relay to cost the update up to its bound: the longest step here,
  // seconds of work in a sanitizer build and several times that on a busy machine.
  auto refused = only<server::NotAllowed>(drain(h, ann.joined, 60s));
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& r : refused) EXPECT_EQ(r.reason, too_costly_update_reason(doc_path));
  EXPECT_EQ(relay_copy(h, doc_path), "abcdef");
}

// Five inserts of almost 4 MiB into a script opened with 4 MiB: those that could take it past
// what one `DocState` carries are refused with the reason, and a later open still gets the
// whole document.
TEST(DocumentLimits, OpensAfterLargeInsertsStillGetTheDocument) {
  RelayHarness h;
  Editor ann{h.must_join("Ann")}, bob{h.must_join("Bob")};
  ann.open(h, std::string(max_doc_bytes, 'a'));
  for (int i = 0; i < 5; ++i) {
    ann.type(h, shadow_text(ann.doc) + std::string(max_doc_bytes - 64, static_cast<char>('b' + i)));
  }
  auto refused = only<server::NotAllowed>(drain(h, ann.joined));
  ASSERT_FALSE(refused.empty());
  for (const auto& r : refused) EXPECT_EQ(r.reason, too_large_update_reason(doc_path));
  bob.open(h, "");
  EXPECT_EQ(text_of(bob.doc).size(), (5 - refused.size()) * (max_doc_bytes - 64) + max_doc_bytes);
}

// A viewer, or an editor, opens 1,100 new scripts and 1,100 new scenes and keeps them open: past
// its own limit of each (528, what is left once every other person's share is kept) it is told
// so, and none of its opens keeps another editor from opening a new script or scene.
TEST(DocumentSlots, OnePersonsOpensLeaveOthersRoomForNewScriptsAndScenes) {
  for (Role role : {Role::Viewer, Role::Editor}) {
    SCOPED_TRACE(std::string(role_debug_name(role)));
    RelayHarness h;
    Joined vic = h.must_join("Vic");
    Joined ann = h.must_join("Ann");
    h.set_role(vic.you, role);
    for (int i = 0; i < 1100; ++i) {
      const std::string name = "res://v" + std::to_string(i);
      ASSERT_TRUE(h.send(vic, client::DocOpen{name + ".gd", "x"}));
      ASSERT_TRUE(h.send(vic, client::SceneOpen{name + ".tscn", std::nullopt}));
    }
    auto seen = drain(h, vic);
    EXPECT_EQ(only<server::DocState>(seen).size(), max_docs_open_per_peer);
    EXPECT_EQ(only<server::SceneReady>(seen).size(), max_scenes_open_per_peer);
    auto refused = only<server::NotAllowed>(seen);
    ASSERT_EQ(refused.size(), 2 * (1100 - max_docs_open_per_peer));
    EXPECT_EQ(refused.front().reason, too_many_open_docs_reason());
    EXPECT_EQ(refused.back().reason, too_many_open_scenes_reason());

    ASSERT_TRUE(h.send(ann, client::DocOpen{"res://new.gd", "func f():\n"}));
    EXPECT_EQ(h.receive_until<server::DocState>(ann).path, "res://new.gd");
    ASSERT_TRUE(h.send(ann, client::SceneOpen{"res://new.tscn", std::nullopt}));
    EXPECT_EQ(h.receive_until<server::SceneReady>(ann).path, "res://new.tscn");
  }
}

// A viewer opens first (an empty copy), is made an editor and types: its updates fill the copy,
// and the next editor's open must get that text, not seed the copy with its own.
TEST(Documents, CopyFilledByUpdatesKeepsItsTextWhenTheNextEditorOpens) {
  Table t;
  TextDoc first = text_doc_new();
  auto state = messages_of<server::DocState>(t.open(1, Role::Viewer, doc_path, "viewer's text"));
  ASSERT_EQ(state.size(), 1u);
  ASSERT_TRUE(apply_remote_update(first, state[0].first.update));
  EXPECT_EQ(text_of(first), "");

  // Promoted, it types.
  apply_local_text(first, "typed after promotion");
  for (auto& update : take_outgoing_updates(first)) {
    EXPECT_TRUE(t.update(1, Role::Editor, doc_path, std::move(update)).empty());
  }

  auto second_open = t.open(2, Role::Editor, doc_path, "second's text");
  EXPECT_TRUE(messages_of<server::DocUpdate>(second_open).empty());  // nobody gets a reseed
  auto second_state = messages_of<server::DocState>(second_open);
  ASSERT_EQ(second_state.size(), 1u);
  TextDoc second = text_doc_new();
  ASSERT_TRUE(apply_remote_update(second, second_state[0].first.update));
  EXPECT_EQ(text_of(second), "typed after promotion");
}

// A text or an update past what one message may carry is refused with the reason, naming the
// path, and changes nothing; one at the limit is taken.
TEST(DocumentLimits, OpensAndUpdatesAtTheLimits) {
  Table t;
  struct Case {
    const char* name;
    client::DocOpen open;
    bool opened;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"text at the limit", {"res://big.gd", std::string(max_doc_bytes, 'x')}, true, ""},
      {"text past the limit",
       {"res://big2.gd", std::string(max_doc_bytes + 1, 'x')},
       false,
       "res://big2.gd wasn't opened: the text sent with it is over 4194304 bytes"},
      {"not an engine path", {"scripts/a.gd", "x"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = t.open(1, Role::Editor, c.open.path, c.open.text);
    EXPECT_EQ(messages_of<server::DocState>(out).size(), c.opened ? 1u : 0u);
    EXPECT_EQ(refusal(out), c.refusal);
    EXPECT_EQ(out.size(), c.opened || !c.refusal.empty() ? 1u : 0u);
    EXPECT_EQ(document_state(t.table, c.open.path).has_value(), c.opened);
  }
  // An update that doesn't decode is dropped; one past the size limit is refused.
  t.open(2, Role::Editor, "res://big.gd");
  const auto before = document_state(t.table, "res://big.gd");
  EXPECT_TRUE(t.update(1, Role::Editor, "res://big.gd", {1, 2, 3}).empty());
  // Zeros read as an empty update (what follows its delete set is ignored): passed on.
  auto at_limit = t.update(1, Role::Editor, "res://big.gd", Bytes(max_doc_bytes, 0));
  EXPECT_EQ(messages_of<server::DocUpdate>(at_limit).size(), 1u);
  auto past = t.update(1, Role::Editor, "res://big.gd", Bytes(max_doc_bytes + 1, 0));
  EXPECT_EQ(refusal(past), "res://big.gd wasn't changed: one change may be at most 4194304 bytes");
  EXPECT_EQ(past.size(), 1u);
  EXPECT_EQ(document_state(t.table, "res://big.gd"), before);
}

// The editor of the i-th of `max_docs` documents that fill every slot: 32 editors with 32 each,
// none past its fair share.
std::uint16_t filler(std::size_t i) {
  return static_cast<std::uint16_t>(100 + i % max_people);
}

// The document slots: a viewer's opens of new paths take none, however many (up to its own
// limit, past which it is told so); slots of documents nobody has open any more go to new paths,
// the longest closed first; when every slot's document is open, an editor's open of a new path
// is answered with the reason.
TEST(DocumentSlots, ViewersTakeNoneClosedOnesAreFreedAndRefusalsAreAnswered) {
  Table t;
  auto path = [](const char* kind, std::size_t i) {
    return "res://" + std::string(kind) + std::to_string(i) + ".gd";
  };
  for (std::size_t i = 0; i < max_docs_open_per_peer; ++i) {
    ASSERT_EQ(messages_of<server::DocState>(t.open(9, Role::Viewer, path("v", i))).size(), 1u);
  }
  EXPECT_EQ(refusal(t.open(9, Role::Viewer, path("v", max_docs_open_per_peer))),
            too_many_open_docs_reason());
  // Every slot is still free: editors fill them all.
  for (std::size_t i = 0; i < max_docs; ++i) {
    ASSERT_EQ(
        messages_of<server::DocState>(t.open(filler(i), Role::Editor, path("e", i), "x")).size(),
        1u)
        << i;
  }
  // All open: the next new path is refused, with an answer, and nothing is made for it.
  EXPECT_EQ(refusal(t.open(2, Role::Editor, "res://new.gd", "new")), too_many_docs_reason());
  EXPECT_FALSE(document_state(t.table, "res://new.gd"));
  // Two are closed, the fifth before the second: the fifth's slot goes first, then the second's.
  close_document(t.table, filler(5), path("e", 5));
  close_document(t.table, filler(2), path("e", 2));
  for (const char* fresh : {"res://new.gd", "res://newer.gd"}) {
    SCOPED_TRACE(fresh);
    EXPECT_EQ(messages_of<server::DocState>(t.open(2, Role::Editor, fresh, "new")).size(), 1u);
  }
  EXPECT_FALSE(document_state(t.table, path("e", 5)));
  EXPECT_FALSE(document_state(t.table, path("e", 2)));
  EXPECT_EQ(refusal(t.open(2, Role::Editor, "res://newest.gd", "new")), too_many_docs_reason());
  // A viewer's copy that nobody has open any more is gone at once; the viewer's opens of the
  // documents that hold a slot still work.
  close_document(t.table, 9, path("v", 0));
  EXPECT_FALSE(document_state(t.table, path("v", 0)));
  EXPECT_EQ(messages_of<server::DocState>(t.open(9, Role::Viewer, path("e", 7))).size(), 1u);
  // A peer that leaves gives its documents up: the editor's are then closed, and its slots free.
  leave_documents(t.table, filler(0));
  EXPECT_EQ(messages_of<server::DocState>(t.open(2, Role::Editor, "res://newest.gd")).size(), 1u);
}

// Places of documents and of scenes, shared fairly. Two editors keep many new ones open: the
// first takes 300, the second only what still leaves each of the 30 others the share kept for
// it (16), and is told so; the 30 then open 16 new ones each, which fills every place, and one
// more is refused as every place is in use. Once the first closes one, that place goes to the
// next new path.
TEST(DocumentSlots, EveryPersonKeepsAShareOfThePlaces) {
  Table t;
  Room room;
  for (std::uint16_t id = 1; id <= max_people; ++id) add_person(room, id, Role::Editor);
  struct Kind {
    const char* suffix;
    std::function<std::string(std::uint16_t, const std::string&)> open;  // the refusal, if any
    std::function<void(std::uint16_t, const std::string&)> close;
    std::function<std::string(const std::string&, std::size_t)> kept_reason;
    std::string full_reason;
  };
  const std::vector<Kind> kinds = {
      {".gd",
       [&](std::uint16_t peer, const std::string& path) {
         return refusal(t.open(peer, Role::Editor, path, "x"));
       },
       [&](std::uint16_t peer, const std::string& path) { close_document(t.table, peer, path); },
       docs_kept_for_others_reason, too_many_docs_reason()},
      {".tscn",
       [&](std::uint16_t peer, const std::string& path) {
         auto refused = messages_of<server::NotAllowed>(
             dispatch_peer_message(room, peer, client::SceneOpen{path, std::nullopt}));
         return refused.empty() ? std::string() : refused[0].first.reason;
       },
       [&](std::uint16_t peer, const std::string& path) { leave_scene(room, peer, path); },
       scenes_kept_for_others_reason, too_many_scenes_reason()},
  };
  const std::size_t share = kept_for_each(max_docs);
  const std::size_t others = max_people - 2;
  const std::size_t second = max_docs - 300 - others * share;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.suffix);
    auto path = [&](std::uint16_t peer, std::size_t i) {
      return "res://p" + std::to_string(peer) + "_" + std::to_string(i) + kind.suffix;
    };
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(kind.open(1, path(1, i)), "") << i;
    for (std::size_t i = 0; i < second; ++i) ASSERT_EQ(kind.open(2, path(2, i)), "") << i;
    EXPECT_EQ(kind.open(2, path(2, second)), kind.kept_reason(path(2, second), second));
    for (std::uint16_t peer = 3; peer < 3 + others; ++peer) {
      for (std::size_t i = 0; i < share; ++i) ASSERT_EQ(kind.open(peer, path(peer, i)), "");
    }
    EXPECT_EQ(kind.open(3, path(3, share)), kind.full_reason);
    kind.close(1, path(1, 0));
    EXPECT_EQ(kind.open(3, path(3, share)), "");
  }
}

// A document or scene that only viewers had open takes a place once a viewer promoted since
// changes it; when the places left are kept for the others, the change is refused, changing
// nothing, with a reason that names the change, not an open.
TEST(DocumentSlots, AChangeRefusedItsPlaceSaysItWasntChanged) {
  Table t;
  Room room;
  for (std::uint16_t id = 1; id <= 2; ++id) add_person(room, id, Role::Editor);
  struct Kind {
    const char* suffix;
    std::function<std::string(std::uint16_t, Role, const std::string&)> open;  // the refusal
    std::function<std::string(std::uint16_t, const std::string&)> change;      // the refusal
    std::function<std::string(const std::string&, std::size_t)> kept_reason;
  };
  const std::vector<Kind> kinds = {
      {".gd",
       [&](std::uint16_t peer, Role role, const std::string& path) {
         return refusal(t.open(peer, role, path, "x"));
       },
       [&](std::uint16_t peer, const std::string& path) {
         TextDoc doc = text_doc_new();
         apply_local_text(doc, "typed");
         const auto before = document_state(t.table, path);
         auto refused =
             refusal(t.update(peer, Role::Editor, path, take_outgoing_updates(doc).at(0)));
         if (!refused.empty()) {
           EXPECT_EQ(document_state(t.table, path), before);
         }
         return refused;
       },
       doc_change_kept_for_others_reason},
      {".tscn",
       [&](std::uint16_t peer, Role role, const std::string& path) {
         room.peers[peer].role = role;
         auto refused = messages_of<server::NotAllowed>(
             dispatch_peer_message(room, peer, client::SceneOpen{path, std::nullopt}));
         room.peers[peer].role = Role::Editor;
         return refused.empty() ? std::string() : refused[0].first.reason;
       },
       [&](std::uint16_t peer, const std::string& path) {
         const std::uint64_t seq = room.scenes.at(path).seq;
         auto refused = messages_of<server::NotAllowed>(
             dispatch_peer_message(room, peer, client::SceneOp{path, 1, Bytes(8, 1)}));
         if (!refused.empty()) {
           EXPECT_EQ(room.scenes.at(path).seq, seq);
         }
         return refused.empty() ? std::string() : refused[0].first.reason;
       },
       scene_change_kept_for_others_reason},
  };
  // The first takes 300 places, the second what leaves each of the 30 others their share.
  const std::size_t second = max_docs - 300 - (max_people - 2) * kept_for_each(max_docs);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.suffix);
    auto path = [&](std::uint16_t peer, std::size_t i) {
      return "res://c" + std::to_string(peer) + "_" + std::to_string(i) + kind.suffix;
    };
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(kind.open(1, Role::Editor, path(1, i)), "");
    for (std::size_t i = 0; i < second; ++i) {
      ASSERT_EQ(kind.open(2, Role::Editor, path(2, i)), "") << i;
    }
    ASSERT_NE(kind.open(2, Role::Editor, path(2, second)), "");
    // Opened as a viewer, it takes no place; changed once promoted, it would.
    const std::string viewed = path(2, second + 1);
    ASSERT_EQ(kind.open(2, Role::Viewer, viewed), "");
    EXPECT_EQ(kind.change(2, viewed), kind.kept_reason(viewed, second + 1));
    // Once the first closes one, the change takes that place.
    if (std::string(kind.suffix) == ".gd") {
      close_document(t.table, 1, path(1, 0));
    } else {
      leave_scene(room, 1, path(1, 0));
    }
    EXPECT_EQ(kind.change(2, viewed), "");
  }
}

// The documents' heap, within a bound lowered for the test (the share kept for each person is
// then 128 KiB). An editor opens scripts and pastes 64 KiB into each, keeping them open: a paste
// that would take more than the others leave it is refused with the reason, changes nothing and
// reaches nobody, and the counted heap stays within the bound; so is its open of a script with
// a larger text. Another editor still opens a script and types. Once the first has closed its
// scripts, the second's pastes take their memory, the script closed longest ago first.
TEST(DocumentLimits, TheDocumentsStayWithinTheirHeapAndClosedOnesGiveItBackFirst) {
  Table t;
  t.table.heap_budget = 8 * 1024 * 1024;
  const std::string piece(64 * 1024, 'q');
  auto path = [](std::size_t i) { return "res://big" + std::to_string(i) + ".gd"; };
  std::map<std::string, TextDoc> copies;
  auto open = [&](std::uint16_t peer, const std::string& at) {
    auto state = messages_of<server::DocState>(t.open(peer, Role::Editor, at, "func f():\n"));
    if (state.size() != 1) return false;
    copies[at] = text_doc_new();
    return apply_remote_update(copies[at], state[0].first.update);
  };
  // Appends `piece` to a script `peer` has open; gives what the relay sent.
  auto grow = [&](std::uint16_t peer, const std::string& at) {
    apply_local_text(copies[at], shadow_text(copies[at]) + piece);
    auto updates = take_outgoing_updates(copies[at]);
    EXPECT_EQ(updates.size(), 1u);
    return t.update(peer, Role::Editor, at, updates.at(0));
  };
  std::size_t opened = 0;
  std::string refused;
  while (opened < 100 && refused.empty()) {
    const std::string at = path(opened++);
    ASSERT_TRUE(open(1, at));
    t.open(3, Role::Viewer, at);  // a reader, who must not get a refused insert
    const auto before = document_state(t.table, at);
    auto out = grow(1, at);
    refused = refusal(out);
    if (!refused.empty()) {
      EXPECT_EQ(out.size(), 1u);
      EXPECT_EQ(document_state(t.table, at), before);
    }
    EXPECT_LE(documents_heap_bytes(t.table), t.table.heap_budget);
  }
  EXPECT_EQ(refused, no_heap_to_change_reason(path(opened - 1), t.table.heap_budget));
  EXPECT_GT(opened, 10u);
  EXPECT_EQ(refusal(t.open(1, Role::Editor, "res://more.gd", piece + piece)),
            no_heap_to_open_reason("res://more.gd", t.table.heap_budget));
  EXPECT_FALSE(document_state(t.table, "res://more.gd"));

  const std::string mine = "res://mine.gd";
  ASSERT_TRUE(open(2, mine));
  apply_local_text(copies[mine], shadow_text(copies[mine]) + "func f():\n");
  auto typed = take_outgoing_updates(copies[mine]);
  EXPECT_EQ(refusal(t.update(2, Role::Editor, mine, typed.at(0))), "");

  for (std::size_t i = 0; i < opened; ++i) {
    close_document(t.table, 1, path(i));
    close_document(t.table, 3, path(i));
  }
  refused.clear();
  for (int i = 0; i < 200 && refused.empty(); ++i) {
    refused = refusal(grow(2, mine));
    EXPECT_LE(documents_heap_bytes(t.table), t.table.heap_budget);
  }
  EXPECT_EQ(refused, no_heap_to_change_reason(mine, t.table.heap_budget));
  EXPECT_FALSE(document_state(t.table, path(0)));
  EXPECT_TRUE(document_state(t.table, path(opened - 1)));
}

// Inserts of 4 MiB each into a script opened with 4 MiB: those that could take the document
// past what one `DocState` carries are refused with the reason, forwarded to nobody and leave
// the copy as it was; every open after them gets a state that fits in one message.
TEST(DocumentLimits, AnUpdateThatCouldOutgrowADocStateIsRefusedAndChangesNothing) {
  Table t;
  TextDoc ann = text_doc_new();
  const std::string block(max_doc_bytes, 'a');
  auto state = messages_of<server::DocState>(t.open(1, Role::Editor, doc_path, block));
  ASSERT_EQ(state.size(), 1u);
  ASSERT_TRUE(apply_remote_update(ann, state[0].first.update));
  t.open(2, Role::Editor, doc_path);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    apply_local_text(ann, shadow_text(ann) + std::string(max_doc_bytes - 64, 'b' + i));
    auto updates = take_outgoing_updates(ann);
    ASSERT_EQ(updates.size(), 1u);
    const auto before = document_state(t.table, doc_path);
    auto out = t.update(1, Role::Editor, doc_path, updates[0]);
    if (messages_of<server::DocUpdate>(out).size() == 1) {
      ++accepted;
      continue;
    }
    ++refused;
    EXPECT_EQ(refusal(out), too_large_update_reason(doc_path));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(document_state(t.table, doc_path), before);
  }
  EXPECT_GE(accepted, 2);
  EXPECT_GE(refused, 1);
  auto later = messages_of<server::DocState>(t.open(3, Role::Viewer, doc_path));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_LE(encode_server_message(later[0].first).size(), max_message_bytes);
}

// An update whose merge would take past the work limit (two batches of one-character inserts
// at one place, each from its own client, the second's ids between the first's) is refused
// with the reason, forwarded to nobody, and leaves the copy as it was.
TEST(DocumentLimits, AnUpdateTooCostlyToMergeIsRefusedAndChangesNothing) {
  Table t;
  auto state = messages_of<server::DocState>(t.open(1, Role::Editor, doc_path, "abcdef"));
  ASSERT_EQ(state.size(), 1u);
  t.open(2, Role::Editor, doc_path);
  const std::uint64_t base = first_client(state[0].first.update);
  const auto before = document_state(t.table, doc_path);
  auto out = t.update(1, Role::Editor, doc_path, interleaving_inserts({base, 2}, 1000, 20000));
  EXPECT_EQ(refusal(out), too_costly_update_reason(doc_path));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(document_state(t.table, doc_path), before);
}

}  // namespace
}  // namespace velmora::testing
