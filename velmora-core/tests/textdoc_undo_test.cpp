// Undo and redo of the editor's own changes, and the relay's plain documents.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "textdoc/text_doc.hpp"
#include "ycrdt/text.hpp"

namespace {

using velmora::EditorEdit;

TEST(TextDocUndo, UndoRevertsQueuesAnUpdateAndEditorEdits) {
  auto td = velmora::text_doc_new();
  // A new document has nothing to undo: it returns false and queues no update.
  EXPECT_FALSE(velmora::text_doc_undo(td));
  EXPECT_TRUE(velmora::take_outgoing_updates(td).empty());
  velmora::apply_local_text(td, "hello");
  // The typing's update is dropped, so the count below is the undo's alone.
  velmora::take_outgoing_updates(td);
  EXPECT_TRUE(velmora::text_doc_undo(td));
  EXPECT_EQ(velmora::take_outgoing_updates(td).size(), 1u);
  EXPECT_EQ(velmora::take_editor_edits(td),
            (std::vector<EditorEdit>{{EditorEdit::Delete{0, 0, 0, 5}}}));
  EXPECT_EQ(velmora::shadow_text(td), "");
  EXPECT_TRUE(velmora::text_doc_redo(td));
  EXPECT_EQ(velmora::shadow_text(td), "hello");
  EXPECT_EQ(velmora::take_editor_edits(td),
            (std::vector<EditorEdit>{{EditorEdit::Insert{"hello", 0, 0}}}));
}

TEST(TextDocUndo, ChangesWithinTheTimeoutGroupUnlessBroken) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    auto td = velmora::text_doc_new();
    velmora::apply_local_text(td, "a");
    if (broken) velmora::text_doc_break_undo(td);
    // 100 ms falls within the grouping timeout, so "a" and "b" form one undo step and undo empties
    // the text. A break before "b" makes them two steps, and undo leaves "a".
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    velmora::apply_local_text(td, "ab");
    EXPECT_TRUE(velmora::text_doc_undo(td));
    EXPECT_EQ(velmora::shadow_text(td), broken ? "a" : "");
  }
}

TEST(TextDocUndo, RemoteChangesAreNotUndone) {
  auto td = velmora::text_doc_new();
  auto peer = velmora::text_doc_new();
  velmora::apply_local_text(td, "mine ");
  // The break keeps "mine " a step of its own. The peer's "theirs" arrives as remote, so undo
  // removes only "mine " and a second undo finds nothing.
  velmora::text_doc_break_undo(td);
  velmora::apply_local_text(peer, "theirs");
  for (const auto& u : velmora::take_outgoing_updates(peer)) velmora::apply_remote_update(td, u);
  std::string both = velmora::shadow_text(td);
  EXPECT_TRUE(velmora::text_doc_undo(td));
  EXPECT_EQ(velmora::shadow_text(td), "theirs");
  EXPECT_NE(both, "theirs");
  EXPECT_FALSE(velmora::text_doc_undo(td));
}

TEST(TextDocRelay, PlainDocumentsApplyAndEncode) {
  auto relay = velmora::text_doc_from_string("shared 😀 text");
  EXPECT_EQ(ycrdt::text_string(ycrdt::get_text(*relay, "text")), "shared 😀 text");
  auto empty = velmora::text_doc_from_string("");
  EXPECT_EQ(ycrdt::text_string(ycrdt::get_text(*empty, "text")), "");

  auto editor = velmora::text_doc_new();
  EXPECT_TRUE(velmora::apply_remote_update(editor, velmora::encode_text_doc(*relay)));
  EXPECT_EQ(velmora::shadow_text(editor), "shared 😀 text");
  velmora::apply_local_text(editor, "shared 😀 text!");
  for (const auto& u : velmora::take_outgoing_updates(editor)) {
    EXPECT_TRUE(velmora::apply_doc_update(*relay, u));
  }
  // Bytes that don't decode as an update are refused with false.
  EXPECT_FALSE(velmora::apply_doc_update(*relay, std::vector<uint8_t>{0x01, 0x02}));
  // A new editor loading the relay's encoded state sees the edit the relay applied.
  auto late = velmora::text_doc_new();
  EXPECT_TRUE(velmora::apply_remote_update(late, velmora::encode_text_doc(*relay)));
  EXPECT_EQ(velmora::shadow_text(late), "shared 😀 text!");
}

}  // namespace
