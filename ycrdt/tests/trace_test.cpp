// Replays the recorded editing traces and checks the text, and a whole-state round trip.

#include <gtest/gtest.h>

#include "support/editing_trace.hpp"
#include "support/yjs_peer.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

using namespace ycrdt;
using namespace velmora::testing;

TEST(EditingTrace, ReplayReachesEndContentAndRoundTrips) {
  // Both traces are read from the test data folder.
  for (const char* name : {"automerge-paper", "seph-blog1"}) {
    SCOPED_TRACE(name);
    auto loaded = load_editing_trace(std::string(VELMORA_TESTDATA_DIR) + "/editing-traces/" + name +
                                     ".json.gz");
    ASSERT_TRUE(loaded) << describe(loaded.error());
    const EditingTrace& trace = *loaded;
    auto doc = doc_new(1);
    Text text = get_text(*doc, "text");
    // The start text goes in as its own transaction before the trace's transactions.
    if (!trace.start.empty()) {
      Transaction t(*doc);
      ASSERT_TRUE(text_insert(t, text, 0, trace.start));
    }
    for (const auto& patches : trace.txns) {
      Transaction t(*doc);
      // Patches apply in order inside one transaction, and each byte offset refers to the text
      // after the earlier patches; the removal comes before the insertion, as the patch defines.
      for (const auto& p : patches) {
        if (p.del > 0) {
          ASSERT_TRUE(text_remove(t, text, p.pos, p.del)) << p.pos;
        }
        if (!p.ins.empty()) {
          ASSERT_TRUE(text_insert(t, text, p.pos, p.ins)) << p.pos;
        }
      }
    }
    ASSERT_EQ(text_string(text), trace.end);
    // `text_len` counts bytes here, so it matches the end content's size.
    EXPECT_EQ(text_len(text), trace.end.size());

    auto update = encode_state_as_update(*doc);
    // A second client rebuilt from the full update must match exactly: the same state vector, no
    // structs left waiting, and byte-identical re-encoding.
    auto copy = doc_new(2);
    {
      Transaction t(*copy);
      ASSERT_TRUE(apply_update_bytes(t, update));
    }
    EXPECT_EQ(text_string(get_text(*copy, "text")), trace.end);
    EXPECT_EQ(doc_state_vector(*copy), doc_state_vector(*doc));
    EXPECT_FALSE(has_pending(*copy));
    EXPECT_EQ(encode_state_as_update(*copy), update);

    // The reference reads our whole state to the same text.
    YjsPeer node;
    load_update(node, "y", update);
    EXPECT_EQ(call(node, {{"op", "text"}, {"doc", "y"}})["text"], trace.end);
  }
}

}  // namespace
