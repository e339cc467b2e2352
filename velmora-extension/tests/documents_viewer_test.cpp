// Shared documents of an editor whose role only lets it watch: no local change is taken where it
// is made, and a copy that went apart before the editor heard of its new role goes back to the
// shared text. What must hold:
// - a Viewer's doc_local, doc_undo and doc_redo change nothing, send nothing and say so, and the
//   editor gets the edits that turn its text back;
// - once the editor may only watch, each document it sent changes to is opened again, and the
//   relay's copy that answers replaces its own, whatever arrived meanwhile;
// - an earlier open's answer never stands in for a later one's.

#include <gtest/gtest.h>

#include "support/documents_fixture.hpp"
#include "support/editor_text.hpp"

namespace velmora {
namespace {

using testing::remote_change;
using testing::shared_copy;

const std::string script = "res://player.gd";
const std::string other_script = "res://enemy.gd";

// The relay's copy after `updates`, in order, on the copy `state`.
std::vector<std::uint8_t> copy_after(const std::vector<std::uint8_t>& state,
                                     const std::vector<std::vector<std::uint8_t>>& updates) {
  TextDoc relay = text_doc_new();
  EXPECT_TRUE(apply_remote_update(relay, state));
  for (const auto& update : updates) EXPECT_TRUE(apply_remote_update(relay, update));
  return encode_text_doc(relay);
}

std::vector<std::uint8_t> update_of(const ClientMessage& message) {
  return std::get<client::DocUpdate>(message).update;
}

using ViewerDocumentsTest = testing::DocumentsFixture;

TEST_F(ViewerDocumentsTest, AViewersChangesAreRefusedAndTheEditorTurnedBack) {
  open_ready(script, "func _ready():\n\tpass\n");
  doc_bind(docs, script);
  session.viewer = true;
  const std::string typed = "func _ready():\n\tprint(1)\n";
  EXPECT_FALSE(doc_local(docs, &link, script, typed, 1, 9));
  EXPECT_EQ(testing::apply_edits(typed, doc_take_edits(docs, script)), "func _ready():\n\tpass\n");
  EXPECT_EQ(doc_text(docs, script), "func _ready():\n\tpass\n");
  EXPECT_FALSE(doc_undo(docs, &link, script));
  EXPECT_FALSE(doc_redo(docs, &link, script));
  // The same text as the document's is no change; each refusal is told once per poll.
  EXPECT_FALSE(doc_local(docs, &link, script, "func _ready():\n\tpass\n", -1, -1));
  EXPECT_TRUE(doc_take_edits(docs, script).empty());
  EXPECT_EQ(docs.refused, std::vector<std::string>{viewer_change_reason(script)});
  EXPECT_TRUE(session.sent.empty());
  // Nothing was sent as a viewer, so nothing is opened again.
  reopen_docs_for_viewer(docs, &link);
  EXPECT_TRUE(session.sent.empty());
  EXPECT_TRUE(doc_is_ready(docs, script));

  // Made an editor again, the next change goes out.
  session.viewer = false;
  EXPECT_TRUE(doc_local(docs, &link, script, typed, 1, 9));
  EXPECT_EQ(session.sent.size(), 1u);
}

// Ann typed two changes; the relay took the first and refused the second, made after the host
// made her a viewer. Once she knows, the document she changed opens again (the other doesn't),
// keys meanwhile are turned back, and the relay's copy replaces hers.
TEST_F(ViewerDocumentsTest, ADemotionReopensWhatWasChangedAndTheRelaysCopyReplacesIt) {
  const std::vector<std::uint8_t> base = open_ready(script, "base");
  open_ready(other_script, "untouched");
  doc_bind(docs, script);
  ASSERT_TRUE(doc_local(docs, &link, script, "base 1", -1, -1));
  ASSERT_TRUE(doc_local(docs, &link, script, "base 12", -1, -1));
  ASSERT_EQ(session.sent.size(), 2u);
  const std::vector<std::uint8_t> taken = update_of(session.sent[0]);
  session.sent.clear();

  session.viewer = true;
  reopen_docs_for_viewer(docs, &link);
  EXPECT_EQ(session.sent, (std::vector<ClientMessage>{client::DocOpen{script, ""}}));
  EXPECT_FALSE(doc_is_ready(docs, script));
  EXPECT_TRUE(doc_is_ready(docs, other_script));
  reopen_docs_for_viewer(docs, &link);  // once only
  EXPECT_EQ(session.sent.size(), 1u);

  // A key while the copy is on its way is turned back to what the editor showed; a change of
  // Bob's that arrives meanwhile is in the copy already.
  EXPECT_FALSE(doc_local(docs, &link, script, "base 123", -1, -1));
  EXPECT_EQ(testing::apply_edits("base 123", doc_take_edits(docs, script)), "base 12");
  const std::vector<std::uint8_t> bobs = remote_change(copy_after(base, {taken}), "bob: base 1");
  EXPECT_FALSE(deliver_doc_update(docs, script, bobs).error);

  DeliveryOutcome loaded = deliver_doc_state(docs, &link, script, copy_after(base, {taken, bobs}));
  EXPECT_EQ(loaded.notice, (DocNotice{DocNotice::Kind::Ready, script, false}));
  EXPECT_EQ(doc_text(docs, script), "bob: base 1");
  EXPECT_TRUE(doc_take_edits(docs, script).empty());
  EXPECT_EQ(session.sent.size(), 1u);
}

TEST_F(ViewerDocumentsTest, ACopyTheEditorAlreadyShowsIsLoadedAsSeeded) {
  const std::vector<std::uint8_t> base = open_ready(script, "base");
  ASSERT_TRUE(doc_local(docs, &link, script, "base 1", -1, -1));
  const std::vector<std::uint8_t> taken = update_of(session.sent[0]);
  session.viewer = true;
  reopen_docs_for_viewer(docs, &link);
  DeliveryOutcome loaded = deliver_doc_state(docs, &link, script, copy_after(base, {taken}));
  EXPECT_EQ(loaded.notice, (DocNotice{DocNotice::Kind::Ready, script, true}));
}

// Back after a dropped connection: the re-open's answer would be merged and what the relay
// lacks sent. A viewer's changes can't go, so its copy is loaded instead; and when it had sent a
// change after that re-open, only the answer to its next open, which holds that change, counts.
TEST_F(ViewerDocumentsTest, AfterAComebackAViewersCopyIsReplacedNotMerged) {
  const std::vector<std::uint8_t> base = open_ready(script, "shared");
  session.joined = false;
  ASSERT_TRUE(doc_local(docs, &link, script, "shared, mine", -1, -1));  // not sent
  session.joined = true;
  reopen_all_docs(docs, &link);
  session.sent.clear();
  session.viewer = true;
  DeliveryOutcome loaded = deliver_doc_state(docs, &link, script, base);
  EXPECT_EQ(loaded.notice, (DocNotice{DocNotice::Kind::Ready, script, false}));
  EXPECT_EQ(doc_text(docs, script), "shared");
  EXPECT_TRUE(session.sent.empty());

  // Re-opened again, then a change sent as an editor; the role changes before the answer.
  session.viewer = false;
  reopen_all_docs(docs, &link);
  ASSERT_TRUE(doc_local(docs, &link, script, "shared!", -1, -1));
  const std::vector<std::uint8_t> taken = update_of(session.sent.back());
  session.viewer = true;
  reopen_docs_for_viewer(docs, &link);
  EXPECT_TRUE(deliver_doc_state(docs, &link, script, base).notice == std::nullopt);
  EXPECT_FALSE(doc_is_ready(docs, script));
  loaded = deliver_doc_state(docs, &link, script, copy_after(base, {taken}));
  EXPECT_EQ(loaded.notice, (DocNotice{DocNotice::Kind::Ready, script, true}));
  EXPECT_EQ(doc_text(docs, script), "shared!");
}

}  // namespace
}  // namespace velmora
