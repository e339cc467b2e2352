#pragma once
// An editor's documents over a recorded session link, with the relay's copies of shared
// documents and other editors' changes to them as the documents receive them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/documents.hpp"
#include "support/session_recorder.hpp"
#include "textdoc/text_doc.hpp"

namespace velmora::testing {

/// The relay's whole shared copy of a document holding `text`.
inline std::vector<std::uint8_t> shared_copy(const std::string& text) {
  return encode_text_doc(*text_doc_from_string(text));
}

/// The update another editor sends when it turns the shared copy `state` into `text`.
inline std::vector<std::uint8_t> remote_change(const std::vector<std::uint8_t>& state,
                                               const std::string& text) {
  TextDoc other = text_doc_new();
  EXPECT_TRUE(apply_remote_update(other, state));
  EXPECT_TRUE(apply_local_text(other, text));
  std::vector<std::uint8_t> update;
  for (auto& u : take_outgoing_updates(other)) update.insert(update.end(), u.begin(), u.end());
  return update;
}

/// An editor's documents whose messages a `SessionRecorder` takes.
class DocumentsFixture : public ::testing::Test {
 protected:
  SessionRecorder session;
  SessionLink link = session.link();
  Documents docs;

  /// Opens `path` and loads the relay's copy of `text` into it, forgetting what that sent and
  /// marked; the copy, for making changes to it as another editor would.
  std::vector<std::uint8_t> open_ready(const std::string& path, const std::string& text) {
    std::vector<std::uint8_t> state = shared_copy(text);
    EXPECT_TRUE(doc_open(docs, &link, path, text));
    EXPECT_TRUE(deliver_doc_state(docs, &link, path, state).notice);
    session.sent.clear();
    session.marks.clear();
    return state;
  }
};

}  // namespace velmora::testing
