/*
 * Tests for the document functions between the editor and the relay session. doc_open sends a
 * DocOpen and leaves the document waiting until deliver_doc_state brings the shared copy. After
 * that, doc_local, doc_undo and doc_redo send DocUpdates, and deliver_doc_update applies remote
 * changes. Each test drives these through the fixture's Documents `docs` and SessionLink `link`,
 * and reads what went out from the SessionRecorder `session`, whose `sent` holds messages and
 * `marks` holds path/flag pairs. Setting `session.joined` false and back to true stands for losing
 * and regaining the connection, and reopen_all_docs followed by a state delivery exercises the
 * resumed-session merge.
 */
#include "lib/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/documents_fixture.hpp"

namespace velmora {
namespace {

using testing::remote_change;
using testing::SessionRecorder;
using testing::shared_copy;

// Both paths pass doc_open's checks; b_gd serves as a document that is not open, or as a second,
// separate one.
const std::string a_gd = "res://a.gd";
const std::string b_gd = "res://b.gd";

using DocumentsTest = testing::DocumentsFixture;

TEST_F(DocumentsTest, OpenSendsMarksAndWaitsOnlyForResPathsWhileJoined) {
  struct Case {
    const char* name;
    std::string path;
    bool joined;
    bool with_link;
    bool opened;
  };
  const Case cases[] = {
      {"res path", a_gd, true, true, true},
      {"no prefix", "a.gd", true, true, false},
      {"parent step", "res://../a.gd", true, true, false},
      {"control character", "res://a\x01.gd", true, true, false},
      {"before the welcome", a_gd, false, true, false},
      {"without a network side", a_gd, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and Documents per case keep one case's messages and marks out of the next.
    SessionRecorder recorder;
    recorder.joined = c.joined;
    SessionLink l = recorder.link();
    Documents d;
    // A null link stands for having no network side at all, unlike a link whose session has not
    // yet been welcomed.
    EXPECT_EQ(doc_open(d, c.with_link ? &l : nullptr, c.path, "text"), c.opened);
    EXPECT_EQ(doc_paths(d),
              c.opened ? std::vector<std::string>{c.path} : std::vector<std::string>{});
    // Even an opened document is not ready: it waits for the relay's copy.
    EXPECT_FALSE(doc_is_ready(d, c.path));
    std::vector<ClientMessage> sent;
    std::vector<std::pair<std::string, bool>> marks;
    if (c.opened) {
      sent.push_back(client::DocOpen{c.path, "text"});
      marks.emplace_back(c.path, true);
    }
    EXPECT_EQ(recorder.sent, sent);
    EXPECT_EQ(recorder.marks, marks);
  }
}

// The second open finds the path already held and returns true without sending; clearing joined
// first shows it makes no attempt that would otherwise fail.
TEST_F(DocumentsTest, OpeningTwiceKeepsTheFirstTextAndSendsNothing) {
  ASSERT_TRUE(doc_open(docs, &link, a_gd, "first"));
  session.joined = false;  // the second call must not even try
  EXPECT_TRUE(doc_open(docs, &link, a_gd, "second"));
  EXPECT_EQ(session.sent.size(), 1u);
  // The Ready notice's true flag shows the waiting text is still "first": the shared copy equals
  // it, so the document is seeded from it.
  DeliveryOutcome loaded = deliver_doc_state(docs, &link, a_gd, shared_copy("first"));
  EXPECT_EQ(loaded.notice, (DocNotice{DocNotice::Kind::Ready, a_gd, true}));
}

// The notice's third field follows c.opened == c.shared, while the text always becomes the shared
// copy; for "opened empty" that gives the flag false and the text "x".
TEST_F(DocumentsTest, TheSharedCopyIsSeededOnlyWhenItEqualsTheOpenedText) {
  struct Case {
    const char* name;
    std::string opened;
    std::string shared;
  };
  const Case cases[] = {
      {"equal", "print(1)\n", "print(1)\n"},
      {"one byte differs", "print(1)\n", "print(2)\n"},
      {"empty both", "", ""},
      {"opened empty", "", "x"},
      {"non-ASCII equal", "# \xC3\xA9t\xC3\xA9\n", "# \xC3\xA9t\xC3\xA9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Documents per case reuses the fixture's link, so session.sent gathers one DocOpen per
    // case.
    Documents d;
    ASSERT_TRUE(doc_open(d, &link, a_gd, c.opened));
    EXPECT_EQ(doc_text(d, a_gd), "");  // waiting
    DeliveryOutcome loaded = deliver_doc_state(d, &link, a_gd, shared_copy(c.shared));
    EXPECT_EQ(loaded.notice, (DocNotice{DocNotice::Kind::Ready, a_gd, c.opened == c.shared}));
    EXPECT_FALSE(loaded.error);
    EXPECT_TRUE(doc_is_ready(d, a_gd));
    EXPECT_EQ(doc_text(d, a_gd), c.shared);
    // Loading is neither an edit for the editor nor a change to send back.
    EXPECT_TRUE(doc_take_edits(d, a_gd).empty());
    // Flushing after loading must send nothing, which the count after the loop checks: five cases,
    // five messages.
    flush_doc_updates(d, &link, a_gd);
  }
  EXPECT_EQ(session.sent.size(), std::size(cases));  // the DocOpens only
}

TEST_F(DocumentsTest, LocalTextIsSentOnlyForReadyDocumentsThatChanged) {
  ASSERT_TRUE(doc_open(docs, &link, a_gd, "abc"));
  // Before the shared copy arrives, local text, undo and redo are all refused, and none sends
  // anything.
  EXPECT_FALSE(doc_local(docs, &link, a_gd, "abcd", 0, 3));  // still waiting
  EXPECT_FALSE(doc_undo(docs, &link, a_gd));
  EXPECT_FALSE(doc_redo(docs, &link, a_gd));
  EXPECT_FALSE(doc_local(docs, &link, b_gd, "x", 0, 0));  // not open
  EXPECT_EQ(session.sent.size(), 1u);
  ASSERT_TRUE(deliver_doc_state(docs, &link, a_gd, shared_copy("abc")).notice);

  // Text equal to what the document holds returns false and sends nothing.
  EXPECT_FALSE(doc_local(docs, &link, a_gd, "abc", 0, 0));  // unchanged
  EXPECT_EQ(session.sent.size(), 1u);
  struct Case {
    const char* name;
    std::string text;
    std::int64_t line, col;
  };
  // The caret cases show that each line/column pair, including -1 halves, values past the text and
  // a line above 32 bits, still gives exactly one DocUpdate.
  const Case cases[] = {
      {"with a caret", "abcd", 0, 4},
      {"without a caret", "abcde", -1, 5},
      {"half a caret", "abcdef", 0, -1},
      {"caret past the text", "abcdefg", 40, 99},
      {"caret with low bits only", "abcdefgh", (std::int64_t{1} << 32), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session.sent.clear();
    EXPECT_TRUE(doc_local(docs, &link, a_gd, c.text, c.line, c.col));
    EXPECT_EQ(doc_text(docs, a_gd), c.text);
    ASSERT_EQ(session.sent.size(), 1u);
    const auto* update = std::get_if<client::DocUpdate>(&session.sent[0]);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->path, a_gd);
  }
}

// An update made while not joined is not queued: after rejoining, the next change sends only its
// own update, one message in all.
TEST_F(DocumentsTest, UpdatesMadeWhileNotJoinedAreDroppedNotResent) {
  open_ready(a_gd, "one");
  session.joined = false;
  EXPECT_TRUE(doc_local(docs, &link, a_gd, "one two", -1, -1));
  session.joined = true;
  EXPECT_TRUE(doc_local(docs, &link, a_gd, "one two three", -1, -1));
  ASSERT_EQ(session.sent.size(), 1u);  // only the second change's update
}

// Undo and redo each send one update and, unlike a local change, queue edits for the editor to
// apply.
TEST_F(DocumentsTest, UndoAndRedoSendTheirChangesAndQueueEditorEdits) {
  open_ready(a_gd, "hello");
  ASSERT_TRUE(doc_local(docs, &link, a_gd, "hello world", -1, -1));
  session.sent.clear();
  EXPECT_TRUE(doc_undo(docs, &link, a_gd));
  EXPECT_EQ(doc_text(docs, a_gd), "hello");
  EXPECT_EQ(session.sent.size(), 1u);
  EXPECT_FALSE(doc_take_edits(docs, a_gd).empty());
  EXPECT_TRUE(doc_redo(docs, &link, a_gd));
  EXPECT_EQ(doc_text(docs, a_gd), "hello world");
  EXPECT_EQ(session.sent.size(), 2u);
  // After the single undo has been redone, redo returns false.
  EXPECT_FALSE(doc_redo(docs, &link, a_gd));  // nothing left to redo
}

// Remote changes update the text of both documents, but only the bound one queues EditorEdits. For
// "alpha" to "alpha!" that is one Insert of "!" at 0, 5.
TEST_F(DocumentsTest, RemoteChangesReachOnlyTheBoundDocumentsEdits) {
  std::vector<std::uint8_t> alpha = open_ready(a_gd, "alpha");
  std::vector<std::uint8_t> beta = open_ready(b_gd, "beta");
  doc_bind(docs, a_gd);
  EXPECT_FALSE(deliver_doc_update(docs, a_gd, remote_change(alpha, "alpha!")).error);
  EXPECT_FALSE(deliver_doc_update(docs, b_gd, remote_change(beta, "beta!")).error);
  EXPECT_EQ(doc_text(docs, a_gd), "alpha!");
  EXPECT_EQ(doc_text(docs, b_gd), "beta!");
  std::vector<EditorEdit> expected = {{EditorEdit::Insert{"!", 0, 5}}};
  EXPECT_TRUE(doc_take_edits(docs, b_gd).empty());
  EXPECT_EQ(doc_take_edits(docs, a_gd), expected);

  // Binding another document drops the edits the first still had queued.
  ASSERT_FALSE(deliver_doc_update(docs, a_gd, remote_change(alpha, "alpha?")).error);
  doc_bind(docs, b_gd);
  EXPECT_TRUE(doc_take_edits(docs, a_gd).empty());
  // Neither remote deliveries nor binding send anything back to the relay.
  EXPECT_TRUE(session.sent.empty());
}

// Error lines name the path. A failed state load leaves the document waiting, so the later good
// copy still loads it, while a failed update leaves the text as it was.
TEST_F(DocumentsTest, DeliveriesThatDontApplyGiveTheirErrorLines) {
  const std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff};
  ASSERT_TRUE(doc_open(docs, &link, a_gd, "x"));
  // A waiting document ignores changes, and a copy that doesn't load keeps it waiting.
  EXPECT_FALSE(deliver_doc_update(docs, a_gd, junk).error);
  DeliveryOutcome bad_state = deliver_doc_state(docs, &link, a_gd, junk);
  EXPECT_EQ(bad_state.error, "Velmora: couldn't load the shared copy of res://a.gd");
  EXPECT_FALSE(bad_state.notice);
  EXPECT_FALSE(doc_is_ready(docs, a_gd));
  EXPECT_TRUE(deliver_doc_state(docs, &link, a_gd, shared_copy("x")).notice);

  DeliveryOutcome bad_update = deliver_doc_update(docs, a_gd, junk);
  EXPECT_EQ(bad_update.error, "Velmora: a change to res://a.gd couldn't be applied");
  EXPECT_EQ(doc_text(docs, a_gd), "x");

  // Deliveries for documents that aren't open are dropped silently.
  DeliveryOutcome closed = deliver_doc_state(docs, &link, b_gd, shared_copy("y"));
  // A delivery for a path that is not open gives neither a notice nor an error.
  EXPECT_FALSE(closed.notice || closed.error);
  EXPECT_FALSE(deliver_doc_update(docs, b_gd, junk).error);
}

// Closing a path that is not open does nothing. Closing an open one sends DocClose, unmarks it and
// drops the document, yet `bound` still names a_gd while its text reads empty and it has no edits.
TEST_F(DocumentsTest, CloseUnmarksSendsDocCloseAndKeepsTheBoundPath) {
  open_ready(a_gd, "a");
  doc_bind(docs, a_gd);
  doc_close(docs, &link, b_gd);  // not open: nothing
  EXPECT_TRUE(session.sent.empty() && session.marks.empty());
  doc_close(docs, &link, a_gd);
  EXPECT_EQ(session.sent, std::vector<ClientMessage>{client::DocClose{a_gd}});
  EXPECT_EQ(session.marks, (std::vector<std::pair<std::string, bool>>{{a_gd, false}}));
  EXPECT_TRUE(doc_paths(docs).empty());
  EXPECT_EQ(docs.bound, a_gd);
  EXPECT_EQ(doc_text(docs, a_gd), "");
  EXPECT_TRUE(doc_take_edits(docs, a_gd).empty());
  doc_break_undo(docs, a_gd);  // nothing to do, no crash
}

// close_all_docs unmarks every path, ready or waiting, but sends no DocClose and keeps `bound`.
TEST_F(DocumentsTest, AnEndedSessionClosesEveryDocumentWithoutDocClose) {
  open_ready(a_gd, "a");
  ASSERT_TRUE(doc_open(docs, &link, b_gd, "b"));
  doc_bind(docs, b_gd);
  session.sent.clear();
  session.marks.clear();
  close_all_docs(docs, &link);
  EXPECT_TRUE(doc_paths(docs).empty());
  EXPECT_FALSE(doc_is_ready(docs, a_gd));
  EXPECT_TRUE(session.sent.empty());
  std::vector<std::pair<std::string, bool>> marks = session.marks;
  // Sorting makes the check independent of the order in which documents are closed.
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, bool>>{{a_gd, false}, {b_gd, false}}));
  EXPECT_EQ(docs.bound, b_gd);
  // A delivery that arrives for them afterwards is dropped.
  EXPECT_FALSE(deliver_doc_state(docs, &link, a_gd, shared_copy("a")).notice);
}

// A ready document reopens without its text, and its next state merges: both the change made while
// away and the relay's change survive, giving "the shared, and mine". The waiting document reopens
// with its text and then loads normally.
TEST_F(DocumentsTest, AResumedSessionReopensAndMergesReadyDocuments) {
  std::vector<std::uint8_t> relay = open_ready(a_gd, "shared");
  ASSERT_TRUE(doc_open(docs, &link, b_gd, "waiting text"));
  session.marks.clear();
  // Changed here while the connection was away: the update can't be sent.
  session.joined = false;
  ASSERT_TRUE(doc_local(docs, &link, a_gd, "shared, and mine", -1, -1));
  session.joined = true;
  session.sent.clear();

  reopen_all_docs(docs, &link);
  // The ready document goes without its text, which the relay doesn't need.
  std::vector<ClientMessage> expected_opens = {client::DocOpen{a_gd, ""},
                                               client::DocOpen{b_gd, "waiting text"}};
  std::vector<ClientMessage> sent = session.sent;
  // Sorting by path keeps the check independent of reopen order; each message sent here is a
  // DocOpen, which std::get requires.
  std::sort(sent.begin(), sent.end(), [](const ClientMessage& x, const ClientMessage& y) {
    return std::get<client::DocOpen>(x).path < std::get<client::DocOpen>(y).path;
  });
  EXPECT_EQ(sent, expected_opens);
  EXPECT_TRUE(session.marks.empty());  // the paths stay marked
  session.sent.clear();

  // Meanwhile someone else changed the relay's copy.
  std::vector<std::uint8_t> theirs = remote_change(relay, "the shared");
  // The relay's current copy is rebuilt as the original plus the other editor's change.
  TextDoc relay_doc = text_doc_new();
  ASSERT_TRUE(apply_remote_update(relay_doc, relay));
  ASSERT_TRUE(apply_remote_update(relay_doc, theirs));

  DeliveryOutcome merged = deliver_doc_state(docs, &link, a_gd, encode_text_doc(relay_doc));
  EXPECT_EQ(merged.notice, (DocNotice{DocNotice::Kind::Resynced, a_gd, false}));
  EXPECT_FALSE(merged.error);
  EXPECT_EQ(doc_text(docs, a_gd), "the shared, and mine");
  // What the relay's copy lacks went back: the change made while away.
  ASSERT_EQ(session.sent.size(), 1u);
  const auto& missing = std::get<client::DocUpdate>(session.sent[0]);
  EXPECT_EQ(missing.path, a_gd);
  // Applying the single update to the relay's copy shows it carried exactly what the relay lacked.
  ASSERT_TRUE(apply_remote_update(relay_doc, missing.update));
  EXPECT_EQ(shadow_text(relay_doc), "the shared, and mine");

  DeliveryOutcome loaded = deliver_doc_state(docs, &link, b_gd, shared_copy("waiting text"));
  EXPECT_EQ(loaded.notice, (DocNotice{DocNotice::Kind::Ready, b_gd, true}));
  // A later state for the merged document loads again rather than merging.
  DeliveryOutcome again = deliver_doc_state(docs, &link, a_gd, shared_copy("fresh"));
  EXPECT_EQ(again.notice, (DocNotice{DocNotice::Kind::Ready, a_gd, false}));
  EXPECT_EQ(doc_text(docs, a_gd), "fresh");
}

// Even when the delivered copy can't be merged, the document counts as resynced and keeps its text
// "kept". It still sends one update of its local state, and the error line names the path.
TEST_F(DocumentsTest, AMergeThatFailsStillSendsTheLocalStateAndReports) {
  open_ready(a_gd, "kept");
  reopen_all_docs(docs, &link);
  session.sent.clear();
  const std::vector<std::uint8_t> junk = {0xff, 0x00};
  DeliveryOutcome merged = deliver_doc_state(docs, &link, a_gd, junk);
  EXPECT_EQ(merged.error, "Velmora: couldn't merge the shared copy of res://a.gd");
  EXPECT_EQ(merged.notice, (DocNotice{DocNotice::Kind::Resynced, a_gd, false}));
  EXPECT_EQ(session.sent.size(), 1u);
  EXPECT_EQ(doc_text(docs, a_gd), "kept");
}

}  // namespace
}  // namespace velmora
