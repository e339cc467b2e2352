// Remote updates of a shared text document become line-and-column edits; positions convert.

#include <gtest/gtest.h>

#include "textdoc/text_doc.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

using velmora::EditorEdit;
using Bytes = std::vector<uint8_t>;

// A second replica whose changes reach the document under test as remote updates.
struct Pair {
  velmora::TextDoc td = velmora::text_doc_new();
  velmora::TextDoc peer = velmora::text_doc_new();

  explicit Pair(const std::string& start) {
    velmora::apply_local_text(peer, start);
    sync();
    velmora::take_editor_edits(td);
  }
  void sync() {
    for (const auto& u : velmora::take_outgoing_updates(peer)) {
      EXPECT_TRUE(velmora::apply_remote_update(td, u));
    }
  }
  // A change made directly in the peer's CRDT, in one transaction.
  template <class Fn>
  void peer_change(Fn fn) {
    {
      ycrdt::Transaction t(*peer.doc, std::string("local"));
      fn(t, peer.text);
    }
    // Keep the peer's own shadow in step (its observer ignores "local").
    std::lock_guard lock(peer.state->mutex);
    peer.state->state.shadow = ycrdt::text_string(peer.text);
  }
};

TEST(TextDocRemote, InsertAndDeleteBecomeEditorEdits) {
  Pair insert("ab");
  insert.peer_change(
      [](auto& t, auto text) { ASSERT_TRUE(ycrdt::text_insert(t, text, 0, "x\ny")); });
  insert.sync();
  EXPECT_EQ(velmora::take_editor_edits(insert.td),
            (std::vector<EditorEdit>{{EditorEdit::Insert{"x\ny", 0, 0}}}));
  EXPECT_EQ(velmora::shadow_text(insert.td), "x\nyab");

  Pair remove("ab\ncd");
  remove.peer_change([](auto& t, auto text) { ASSERT_TRUE(ycrdt::text_remove(t, text, 1, 3)); });
  remove.sync();
  EXPECT_EQ(velmora::take_editor_edits(remove.td),
            (std::vector<EditorEdit>{{EditorEdit::Delete{0, 1, 1, 1}}}));
  EXPECT_EQ(velmora::shadow_text(remove.td), "ad");
}

TEST(TextDocRemote, DeletionThenInsertionMeasuresTheInsertAfterTheDeletion) {
  Pair p("héllo\nwörld");
  p.peer_change([](auto& t, auto text) {
    ASSERT_TRUE(ycrdt::text_remove(t, text, 0, 3));    // "hé"
    ASSERT_TRUE(ycrdt::text_insert(t, text, 7, "Ö"));  // after "llo\nwö"
  });
  p.sync();
  EXPECT_EQ(
      velmora::take_editor_edits(p.td),
      (std::vector<EditorEdit>{{EditorEdit::Delete{0, 0, 0, 2}}, {EditorEdit::Insert{"Ö", 1, 2}}}));
  EXPECT_EQ(velmora::shadow_text(p.td), "llo\nwöÖrld");
  EXPECT_EQ(velmora::shadow_text(p.td), velmora::shadow_text(p.peer));
}

TEST(TextDocRemote, BadBytesChangeNothing) {
  Pair p("abc");
  for (const Bytes& junk : {Bytes{}, Bytes{0xff, 0xff}, Bytes{1, 1, 5, 0, 4}}) {
    EXPECT_FALSE(velmora::apply_remote_update(p.td, junk));
  }
  EXPECT_EQ(velmora::shadow_text(p.td), "abc");
  EXPECT_TRUE(velmora::take_editor_edits(p.td).empty());
  EXPECT_TRUE(velmora::take_outgoing_updates(p.td).empty());
}

TEST(TextDocRemote, LineColumnConversions) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t line;
    uint32_t col;
    uint64_t offset;
  };
  std::vector<Case> to_offset = {
      {"line 1 col 1", "ab\ncd", 1, 1, 4},
      {"line past the last", "ab\ncd", 5, 0, 5},
      {"column past the line", "ab\ncd", 0, 9, 2},
      {"two-byte character is one column", "é\nxé y", 1, 3, 7},
      {"carriage return is a character", "a\r\nb", 0, 2, 2},
  };
  for (const auto& c : to_offset) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmora::line_col_to_offset(c.text, c.line, c.col), c.offset);
  }
  std::vector<Case> to_line_col = {
      {"start of line 1", "ab\ncd", 1, 0, 3},
      {"after a two-byte character", "xé|", 0, 2, 3},
      {"after an emoji", "😀\n😀a", 1, 1, 9},
      {"end of text", "ab\n", 1, 0, 3},
  };
  for (const auto& c : to_line_col) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(velmora::offset_to_line_col(c.text, c.offset), (velmora::LineCol{c.line, c.col}));
  }
}

}  // namespace
