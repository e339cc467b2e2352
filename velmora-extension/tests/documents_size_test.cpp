// Documents past what one message carries: opened without their text and filled with updates,
// changed and resynced in several updates within the limit, and refused, named, when past what
// the relay keeps.

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/documents.hpp"
#include "support/large_script.hpp"
#include "support/session_recorder.hpp"
#include "ycrdt/update_split.hpp"

namespace velmora {
namespace {

using testing::large_script;
using testing::SessionRecorder;
using Bytes = std::vector<std::uint8_t>;

const std::string big_gd = "res://big.gd";

Bytes copy_holding(const std::string& text) {
  return encode_text_doc(*text_doc_from_string(text));
}

// The document updates among what was sent, each checked to be within one message.
std::vector<Bytes> sent_updates(const SessionRecorder& session, const std::string& path) {
  std::vector<Bytes> updates;
  for (const ClientMessage& message : session.sent) {
    if (const auto* update = std::get_if<client::DocUpdate>(&message)) {
      EXPECT_EQ(update->path, path);
      EXPECT_LE(update->update.size(), max_doc_bytes);
      updates.push_back(update->update);
    }
  }
  return updates;
}

// The relay's copy `state` after the updates, each applied in order and integrating whole.
std::string relay_text(const Bytes& state, const std::vector<Bytes>& updates) {
  TextDoc relay = text_doc_new();
  EXPECT_TRUE(apply_remote_update(relay, state));
  for (const Bytes& update : updates) {
    EXPECT_TRUE(apply_remote_update(relay, update));
    EXPECT_FALSE(ycrdt::has_pending(*relay.doc));
  }
  return shadow_text(relay);
}

class DocumentSizeTest : public ::testing::Test {
 protected:
  SessionRecorder session;
  SessionLink link = session.link();
  Documents docs;
};

// The relay's copy after the first of the updates that fill a new copy with `text`.
Bytes first_part_of_fill(const std::string& text) {
  auto pieces = ycrdt::split_update(seed_update(text), max_doc_bytes);
  EXPECT_TRUE(pieces && pieces->size() >= 2);
  TextDoc relay = text_doc_new();
  EXPECT_TRUE(apply_remote_update(relay, pieces->front()));
  return encode_text_doc(relay);
}

// A copy that another editor, which opened the same text at about the same time, has begun to
// fill is filled too: the relay then holds the text once, whichever of the two fills' updates
// reach it first.
TEST_F(DocumentSizeTest, AnOpenPastTheMessageLimitSendsNoTextAndFillsOnlyANewCopy) {
  const std::string big = large_script(max_doc_bytes + 100000);
  TextDoc emptied = text_doc_new();
  ASSERT_TRUE(apply_local_text(emptied, "gone"));
  ASSERT_TRUE(apply_local_text(emptied, ""));
  const Bytes begun = first_part_of_fill(big);
  const std::string first_part = relay_text(begun, {});
  struct Case {
    const char* name;
    Bytes state;
    bool viewer;
    std::string text;  // what the document then holds
    bool filled;       // the editor filled the copy with its text
    std::size_t sent;  // updates sent: only what the copy lacks of the fill
  };
  const Case cases[] = {
      {"a new copy", copy_holding(""), false, big, true, 2},
      {"a copy another editor began to fill", begun, false, big, true, 1},
      {"a copy begun with another text's fill", first_part_of_fill(big + "x"), false, first_part,
       false, 0},
      {"a copy holding the start of the text", copy_holding(first_part), false, first_part, false,
       0},
      {"a copy with text", copy_holding("other"), false, "other", false, 0},
      {"a copy whose text was all deleted", encode_text_doc(emptied), false, "", false, 0},
      {"a new copy, opened by a viewer", copy_holding(""), true, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecorder recorder;
    recorder.viewer = c.viewer;
    SessionLink l = recorder.link();
    Documents d;
    ASSERT_TRUE(doc_open(d, &l, big_gd, big));
    EXPECT_EQ(recorder.sent, (std::vector<ClientMessage>{client::DocOpen{big_gd, ""}}));
    recorder.sent.clear();
    DeliveryOutcome loaded = deliver_doc_state(d, &l, big_gd, c.state);
    EXPECT_EQ(loaded.notice, (DocNotice{DocNotice::Kind::Ready, big_gd, c.filled}));
    EXPECT_TRUE(doc_text(d, big_gd) == c.text);
    std::vector<Bytes> updates = sent_updates(recorder, big_gd);
    EXPECT_EQ(updates.size(), c.sent);
    if (c.filled) {
      EXPECT_TRUE(relay_text(c.state, updates) == big);
    }
    EXPECT_TRUE(d.refused.empty());
  }
}

// The open goes again across a reconnection before the first new copy arrives; the relay answers
// the second before it has the first filling, so a new copy comes twice. The second is filled
// alike: the relay's copy holds the text once, and so does the editor's.
TEST_F(DocumentSizeTest, ANewCopyThatComesAgainIsFilledAlike) {
  const std::string big = large_script(max_doc_bytes + 100000);
  ASSERT_TRUE(doc_open(docs, &link, big_gd, big));
  reopen_all_docs(docs, &link);
  session.sent.clear();
  const Bytes fresh = copy_holding("");
  for (int time = 0; time < 2; ++time) {
    SCOPED_TRACE(time);
    EXPECT_EQ(deliver_doc_state(docs, &link, big_gd, fresh).notice,
              (DocNotice{DocNotice::Kind::Ready, big_gd, true}));
    EXPECT_TRUE(doc_text(docs, big_gd) == big);
  }
  std::vector<Bytes> updates = sent_updates(session, big_gd);
  ASSERT_EQ(updates.size() % 2, 0u);
  EXPECT_TRUE(std::equal(updates.begin(), updates.begin() + updates.size() / 2,
                         updates.begin() + updates.size() / 2));
  EXPECT_TRUE(relay_text(fresh, updates) == big);
}

TEST_F(DocumentSizeTest, ATextPastWhatTheRelayKeepsIsRefusedNamingThePath) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool opened;
  };
  const Case cases[] = {
      {"just within", max_doc_state_bytes - 64, true},
      {"one byte past", max_doc_state_bytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecorder recorder;
    SessionLink l = recorder.link();
    Documents d;
    ASSERT_TRUE(doc_open(d, &l, big_gd, std::string(c.bytes, 'x')));
    DeliveryOutcome loaded = deliver_doc_state(d, &l, big_gd, copy_holding(""));
    EXPECT_FALSE(loaded.error);
    EXPECT_EQ(doc_is_ready(d, big_gd), c.opened);
    if (c.opened) {
      EXPECT_EQ(sent_updates(recorder, big_gd).size(), 4u);
      EXPECT_TRUE(d.refused.empty());
      continue;
    }
    EXPECT_FALSE(loaded.notice);
    EXPECT_TRUE(doc_paths(d).empty());
    EXPECT_EQ(d.refused,
              std::vector<std::string>{"res://big.gd is too large to open (over 16776192 bytes)"});
    EXPECT_EQ(recorder.sent,
              (std::vector<ClientMessage>{client::DocOpen{big_gd, ""}, client::DocClose{big_gd}}));
    EXPECT_EQ(recorder.marks,
              (std::vector<std::pair<std::string, bool>>{{big_gd, true}, {big_gd, false}}));
  }
}

TEST_F(DocumentSizeTest, ALocalChangePastTheMessageLimitGoesWholeInSeveralOrNotAtAll) {
  const Bytes state = copy_holding("start\n");
  ASSERT_TRUE(doc_open(docs, &link, big_gd, "start\n"));
  ASSERT_TRUE(deliver_doc_state(docs, &link, big_gd, state).notice);
  session.sent.clear();

  const std::string pasted = "start\n" + large_script(5 * 1024 * 1024);
  EXPECT_TRUE(doc_local(docs, &link, big_gd, pasted, -1, -1));
  std::vector<Bytes> updates = sent_updates(session, big_gd);
  EXPECT_GE(updates.size(), 2u);
  EXPECT_TRUE(relay_text(state, updates) == pasted);
  EXPECT_TRUE(docs.refused.empty());

  // A paste that would take the document past what the relay keeps goes not at all.
  session.sent.clear();
  EXPECT_TRUE(doc_local(docs, &link, big_gd, pasted + large_script(12 * 1024 * 1024, "w"), -1, -1));
  EXPECT_TRUE(session.sent.empty());
  EXPECT_EQ(docs.refused,
            std::vector<std::string>{
                "res://big.gd wasn't changed: the document could grow past 16776192 bytes"});
}

// A script past what one message carries, changed while the connection was away: after the
// resumed welcome only what the relay's copy lacks goes back, in several updates when that is
// itself past the limit.
TEST_F(DocumentSizeTest, AResumedLargeDocumentSendsWhatTheRelayLacks) {
  const std::string script = large_script(5 * 1024 * 1024);
  Bytes relay = copy_holding(script);
  ASSERT_TRUE(doc_open(docs, &link, big_gd, script));
  ASSERT_EQ(deliver_doc_state(docs, &link, big_gd, relay).notice,
            (DocNotice{DocNotice::Kind::Ready, big_gd, true}));
  struct Step {
    const char* name;
    std::string added;  // typed while away
    std::size_t most_bytes;
  };
  const Step steps[] = {
      {"a line", "# typed while away\n", 1000},
      {"a paste past one message", large_script(max_doc_bytes + 1000, "p"), 2 * max_doc_bytes},
  };
  std::string text = script;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    session.joined = false;
    text += step.added;
    ASSERT_TRUE(doc_local(docs, &link, big_gd, text, -1, -1));
    session.joined = true;
    session.sent.clear();
    reopen_all_docs(docs, &link);
    EXPECT_EQ(session.sent, (std::vector<ClientMessage>{client::DocOpen{big_gd, ""}}));
    session.sent.clear();
    EXPECT_EQ(deliver_doc_state(docs, &link, big_gd, relay).notice,
              (DocNotice{DocNotice::Kind::Resynced, big_gd, false}));
    std::vector<Bytes> updates = sent_updates(session, big_gd);
    std::size_t bytes = 0;
    for (const Bytes& update : updates) bytes += update.size();
    EXPECT_LE(bytes, step.most_bytes);
    TextDoc copy = text_doc_new();
    ASSERT_TRUE(apply_remote_update(copy, relay));
    for (const Bytes& update : updates) ASSERT_TRUE(apply_remote_update(copy, update));
    EXPECT_TRUE(shadow_text(copy) == text);
    relay = encode_text_doc(copy);
  }
}

}  // namespace
}  // namespace velmora
