// Remote updates of a shared text document become line-and-column edits; positions convert.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/editor_text.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

using velmora::EditorEdit;
using velmora::testing::apply_edits;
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

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Remote updates that cut "😀" between its two UTF-16 halves (each half then reads U+FFFD, as in
// the reference): the editor's edits, the shadow and the document stay equal, and typing after
// them works.
TEST(TextDocRemote, CutSurrogatePairsKeepShadowAndEditsExact) {
  // Client 3 inserts "a😀b" (clocks: a 0, 😀 1 and 2, b 3); then the cases' updates follow.
  const std::string emoji = "01010300040104746578740661f09f98806200";
  const std::string fffd = "\xEF\xBF\xBD";
  using Delete = EditorEdit::Delete;
  using Insert = EditorEdit::Insert;
  struct Case {
    const char* name;
    std::vector<std::string> updates;  // hex
    std::string expected;
    std::vector<EditorEdit> last;  // the edits of the last update
  };
  std::vector<Case> cases = {
      {"second half deleted",
       {"000103010201"},
       "a" + fffd + "b",
       {{Delete{0, 1, 0, 2}}, {Insert{fffd, 0, 1}}}},
      {"first half deleted",
       {"000103010101"},
       "a" + fffd + "b",
       {{Delete{0, 1, 0, 2}}, {Insert{fffd, 0, 1}}}},
      {"both halves deleted one by one",
       {"000103010201", "000103010101"},
       "ab",
       {{Delete{0, 1, 0, 2}}}},
      {"inserted between the halves",
       {"01010900c403010302017800"},
       "a" + fffd + "x" + fffd + "b",
       {{Delete{0, 1, 0, 2}}, {Insert{fffd + "x" + fffd, 0, 1}}}},
      {"inserted between, then the right half deleted",
       {"01010900c403010302017800", "000103010201"},
       "a" + fffd + "xb",
       {{Delete{0, 3, 0, 4}}}},
      {"cut and deleted in one update",
       {"01010900c40301030201780103010101"},
       "ax" + fffd + "b",
       {{Delete{0, 1, 0, 2}}, {Insert{"x" + fffd, 0, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto td = velmora::text_doc_new();
    ASSERT_TRUE(velmora::apply_remote_update(td, from_hex(emoji)));
    std::string shown = apply_edits("", velmora::take_editor_edits(td));
    std::vector<EditorEdit> edits;
    for (const auto& hex : c.updates) {
      ASSERT_TRUE(velmora::apply_remote_update(td, from_hex(hex)));
      edits = velmora::take_editor_edits(td);
      shown = apply_edits(shown, edits);
      EXPECT_EQ(shown, velmora::shadow_text(td));
      EXPECT_EQ(shown, ycrdt::text_string(td.text));
    }
    EXPECT_EQ(edits, c.last);
    EXPECT_EQ(shown, c.expected);
    // A keystroke at the end goes through as a plain local change.
    ASSERT_TRUE(velmora::apply_local_text(td, shown + "!", shown.size() + 1));
    EXPECT_EQ(velmora::shadow_text(td), shown + "!");
    EXPECT_EQ(ycrdt::text_string(td.text), shown + "!");
    EXPECT_TRUE(velmora::take_editor_edits(td).empty());
  }
}

// A shadow that went out of step with the document (here: the document changed behind the text
// document's back) is rebuilt from the document, and the editor is told to show the whole
// document's text, both when the user types and when a remote update arrives.
TEST(TextDocRemote, ShadowOutOfStepIsRebuiltWithAFullTextChange) {
  for (bool by_typing : {true, false}) {
    SCOPED_TRACE(by_typing ? "typing" : "remote update");
    Pair p("abc\ndef");
    {
      ycrdt::Transaction t(*p.td.doc, std::string("local"));  // the observer ignores it
      ASSERT_TRUE(ycrdt::text_insert(t, p.td.text, 3, "XYZ😀"));
    }
    std::string shown = "abc\ndef";
    if (by_typing) {
      shown = "abc\ndef!";
      EXPECT_TRUE(velmora::apply_local_text(p.td, shown));
    } else {
      p.peer_change([](auto& t, auto text) { ASSERT_TRUE(ycrdt::text_insert(t, text, 0, ">")); });
      p.sync();
    }
    shown = apply_edits(shown, velmora::take_editor_edits(p.td));
    EXPECT_EQ(shown, ycrdt::text_string(p.td.text));
    EXPECT_EQ(velmora::shadow_text(p.td), shown);
    // From here on, local changes apply as usual.
    ASSERT_TRUE(velmora::apply_local_text(p.td, shown + "?"));
    EXPECT_EQ(ycrdt::text_string(p.td.text), shown + "?");
    EXPECT_TRUE(velmora::take_editor_edits(p.td).empty());
  }
}

// With whole-shadow checks on (as the test programs run), a shadow that went out of step without
// changing its length is found after the next transaction and rebuilt; a release build without
// the checks compares the lengths only.
TEST(TextDocRemote, ShadowOfTheSameLengthOutOfStepIsRebuiltWhenChecked) {
  const char* checks = std::getenv("VELMORA_CHECK_SHADOW");
  if (checks == nullptr || std::string_view(checks) == "0") GTEST_SKIP() << "checks are off";
  Pair p("abc\ndef");
  {
    ycrdt::Transaction t(*p.td.doc, std::string("local"));  // the observer ignores it
    ASSERT_TRUE(ycrdt::text_remove(t, p.td.text, 0, 3));
    ASSERT_TRUE(ycrdt::text_insert(t, p.td.text, 0, "xyz"));
  }
  std::string shown = "abc\ndef";
  p.peer_change([](auto& t, auto text) { ASSERT_TRUE(ycrdt::text_insert(t, text, 7, "!")); });
  p.sync();
  shown = apply_edits(shown, velmora::take_editor_edits(p.td));
  EXPECT_EQ(shown, "xyz\ndef!");
  EXPECT_EQ(velmora::shadow_text(p.td), shown);
}

// Line and column counts taken eight bytes at a time agree with a count byte by byte at every
// offset of a text long enough to span many words, with line breaks and multi-byte characters
// at every alignment; so does the end of a deletion, counted on from its start.
TEST(TextDocRemote, LineColumnCountsAgreeWithAByteByByteCount) {
  const std::vector<std::string> pieces{"a", "\n", "é", "😀", "ab\n", "日本語", "\r\n"};
  std::string text;
  for (size_t i = 0; text.size() < 600; i = (i * 7 + 3) % 11) text += pieces[i % pieces.size()];
  auto naive = [&](size_t offset) {
    velmora::LineCol at;
    for (size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++at.line;
        at.col = 0;
      } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
        ++at.col;
      }
    }
    return at;
  };
  std::vector<size_t> boundaries;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (velmora::is_char_boundary(text, i)) boundaries.push_back(i);
  }
  for (size_t offset : boundaries) {
    ASSERT_EQ(velmora::offset_to_line_col(text, offset), naive(offset)) << offset;
  }
  for (size_t k = 0; k + 1 < boundaries.size(); k += 5) {
    size_t from = boundaries[k];
    size_t to = boundaries[std::min(boundaries.size() - 1, k + 1 + k % 97)];
    std::string shadow = text;
    std::vector<EditorEdit> edits;
    velmora::delta_to_edits(
        {{ycrdt::DeltaKind::Retain, from, ""}, {ycrdt::DeltaKind::Delete, to - from, ""}}, shadow,
        edits);
    velmora::LineCol a = naive(from);
    velmora::LineCol b = naive(to);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0], (EditorEdit{EditorEdit::Delete{a.line, a.col, b.line, b.col}})) << from;
  }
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
