// Local changes of a shared text document: the diff, the caret hint and what gets queued.

#include <gtest/gtest.h>

#include "support/editor_text.hpp"
#include "textdoc/text_doc.hpp"

namespace {

using velmora::LocalChange;

TEST(TextDocLocal, PlansOneChangePlacedByTheCaret) {
  // One expected change per case. The caret is an optional byte offset, and the expected change
  // holds the byte position, the number of bytes removed and the text inserted.
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::optional<uint64_t> caret;
    LocalChange expected;
  };
  // Where the old and new text differ by a repeated character, many places fit. Without a caret
  // the change goes after the longest common prefix, so "ab" to "abb" inserts at 2. Caret 2 puts
  // it at 1, so the insertion ends at the caret. In "a\xC3\xA9" to "a\xC3\xA8" the shared byte C3
  // is given back, so the change starts on a character boundary, at 1, and replaces two bytes.
  std::vector<Case> cases = {
      {"append without caret", "ab", "abb", {}, {2, 0, "b"}},
      {"typed between a and b", "ab", "abb", 2, {1, 0, "b"}},
      {"backspace without caret", "aaa", "aa", {}, {2, 1, ""}},
      {"delete forward at start", "aaa", "aa", 0, {0, 1, ""}},
      {"prefix ends inside a character", "a\xC3\xA9", "a\xC3\xA8", {}, {1, 2, "\xC3\xA8"}},
      {"replacement ignores the caret", "abc", "aXc", 0, {1, 1, "X"}},
      {"empty shadow", "", "hello", 5, {0, 0, "hello"}},
      {"caret inside repeated emoji", "😀😀", "😀😀😀", 4, {0, 0, "😀"}},
      {"caret past the end is clamped", "xx", "xxx", 99, {2, 0, "x"}},
      {"whole text removed", "abc", "", 0, {0, 3, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalChange got = velmora::plan_local_change(c.old_text, c.new_text, c.caret);
    EXPECT_EQ(got.at, c.expected.at);
    EXPECT_EQ(got.del, c.expected.del);
    EXPECT_EQ(got.ins, c.expected.ins);
    // Whatever place is chosen, replacing del bytes at at with ins must reproduce the new text, so
    // position, length and insert agree.
    std::string applied = c.old_text;
    applied.replace(got.at, got.del, got.ins);
    EXPECT_EQ(applied, c.new_text);
  }
}

TEST(TextDocLocal, QueuesOneUpdatePerChangeAndNoEditorEdits) {
  auto td = velmora::text_doc_new();
  // A text equal to the shadow, here empty against a new document, is no change: it returns false
  // and queues nothing.
  EXPECT_FALSE(velmora::apply_local_text(td, ""));
  EXPECT_TRUE(velmora::take_outgoing_updates(td).empty());
  EXPECT_TRUE(velmora::apply_local_text(td, "héllo\nwörld"));
  EXPECT_TRUE(velmora::apply_local_text(td, "héllo\nwörld!", 13));
  EXPECT_FALSE(velmora::apply_local_text(td, "héllo\nwörld!"));
  auto updates = velmora::take_outgoing_updates(td);
  // Two texts that differed from the shadow give two updates, and the repeat gives none. The
  // editor gets no edits for what it typed itself.
  EXPECT_EQ(updates.size(), 2u);
  EXPECT_TRUE(velmora::take_editor_edits(td).empty());
  EXPECT_EQ(velmora::shadow_text(td), "héllo\nwörld!");
  // Another document fed the updates holds the same text.
  auto other = velmora::text_doc_new();
  for (const auto& u : updates) EXPECT_TRUE(velmora::apply_remote_update(other, u));
  EXPECT_EQ(velmora::shadow_text(other), "héllo\nwörld!");
  // Updates applied as remote are not queued again for sending.
  EXPECT_TRUE(velmora::take_outgoing_updates(other).empty());
}

TEST(TextDocLocal, TheCaretChoosesWhereTheCrdtInserts) {
  // Both documents end with "abb", but the inserted "b" sits at a different place, which a
  // concurrent insert after the first "a" reveals (the lower client id goes first on a tie).
  auto run = [](std::optional<uint64_t> caret) {
    auto td = velmora::text_doc_new();
    td.doc->client_id = 1;
    velmora::apply_local_text(td, "ab");
    auto base = velmora::encode_text_doc(td);
    // Without a caret, td's "b" goes in at 2, after "ab", and other's "X", inserted after "a",
    // lands before it, giving "aXbb". With caret 2 the "b" goes in at 1, beside "X", and client 1
    // wins the tie, giving "abXb". Only base reaches other, so other never sees the "b".
    velmora::apply_local_text(td, "abb", caret);
    auto other = velmora::text_doc_new();
    other.doc->client_id = 2;
    velmora::apply_remote_update(other, base);
    velmora::apply_local_text(other, "aXb", 2);
    for (const auto& u : velmora::take_outgoing_updates(other)) velmora::apply_remote_update(td, u);
    return velmora::shadow_text(td);
  };
  EXPECT_EQ(run({}), "aXbb");
  EXPECT_EQ(run(2), "abXb");
}

TEST(TextDocLocal, InvalidUtf8FromTheEditorBecomesReplacementCharacters) {
  auto td = velmora::text_doc_new();
  EXPECT_TRUE(velmora::apply_local_text(td,
                                        "a\xff"
                                        "b"));
  // The byte 0xFF becomes U+FFFD, written EF BF BD in UTF-8.
  EXPECT_EQ(velmora::shadow_text(td),
            "a\xEF\xBF\xBD"
            "b");
  auto copy = velmora::text_doc_new();
  // A copy rebuilt from the encoded document reads the same, so the replacement is stored in the
  // CRDT as well as in the shadow.
  EXPECT_TRUE(velmora::apply_remote_update(copy, velmora::encode_text_doc(td)));
  EXPECT_EQ(velmora::shadow_text(copy), velmora::shadow_text(td));
}

// A change the editor shows but that isn't taken (its person may only watch): the editor gets
// the edits that turn what it shows back into the document's text, and nothing is sent.
TEST(TextDocLocal, AChangeNotTakenIsTurnedBackInTheEditor) {
  struct Case {
    const char* name;
    std::string shared;
    std::string shown;
  };
  const Case cases[] = {
      {"typed at the end", "func a():\n\tpass\n", "func a():\n\tpass\nxyz"},
      {"deleted a line", "one\ntwo\nthree\n", "one\nthree\n"},
      {"replaced inside a line", "héllo wörld", "héllo Wörld!"},
      {"pasted over everything", "abc", "\n\nzz\n"},
      {"emptied", "a\nb", ""},
      {"typed into an empty text", "", "x"},
      {"not UTF-8", "ab",
       "a\xff"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto td = velmora::text_doc_new();
    velmora::apply_local_text(td, c.shared);
    (void)velmora::take_outgoing_updates(td);
    EXPECT_TRUE(velmora::take_back_local_text(td, c.shown));
    auto edits = velmora::take_editor_edits(td);
    EXPECT_FALSE(edits.empty());
    // The edits are applied to shown after to_valid_utf8 and must give back the shared text.
    EXPECT_EQ(velmora::testing::apply_edits(velmora::to_valid_utf8(c.shown), edits), c.shared);
    EXPECT_EQ(velmora::shadow_text(td), c.shared);
    EXPECT_TRUE(velmora::take_outgoing_updates(td).empty());
    // A shown text equal to the document's has nothing to take back: it returns false and leaves
    // no edits.
    EXPECT_FALSE(velmora::take_back_local_text(td, c.shared));
    EXPECT_TRUE(velmora::take_editor_edits(td).empty());
  }
}

}  // namespace
