// Updates that cost the most to read for their size: what reading one takes counts within the
// documents' heap for its sender, and one past what may be spent is refused before it is
// decoded.

#include <gtest/gtest.h>

#include <string>

#include "relay/doc_heap.hpp"
#include "relay/documents.hpp"
#include "support/crafted_updates.hpp"
#include "support/doc_table.hpp"
#include "support/heap_probe.hpp"
#include "textdoc/text_doc.hpp"

namespace velmora::testing {
namespace {

const std::string script = "res://player.gd";

// Updates of each costly shape, as large as one message may carry (decoded, each would take
// hundreds of megabytes): each is refused with the reason before it is decoded, having taken
// next to nothing of the heap, reaches nobody and changes nothing.
TEST(CostlyUpdates, AnUpdatePastWhatMayBeSpentOnReadingIsRefusedBeforeItIsDecoded) {
  Table t;
  ASSERT_EQ(messages_of<server::DocState>(t.open(1, Role::Editor, script, "abc")).size(), 1u);
  t.open(2, Role::Editor, script);
  for (CostlyShape shape : costly_shapes) {
    SCOPED_TRACE(shape_name(shape));
    Bytes update = costly_to_read(shape, max_doc_bytes);
    const auto before = document_state(t.table, script);
    const std::uint64_t counted = documents_heap_bytes(t.table);
    Envelopes out;
    {
      HeapProbe probe;
      out = t.update(1, Role::Editor, script, std::move(update));
      EXPECT_LT(probe.peak(), 256 * 1024);
    }
    EXPECT_EQ(refusal(out), too_costly_to_read_reason(script, t.table.heap_budget));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(document_state(t.table, script), before);
    EXPECT_EQ(documents_heap_bytes(t.table), counted);
  }
}

// Within a bound lowered for the test: while another person's update is being read, holding
// most of what is left once everyone's own share is kept, a paste that would fit otherwise is
// refused with the reason, reaching nobody; once that reading is done, the same paste goes
// through. An update whose reading could fit in nobody's share is refused with its own reason.
TEST(CostlyUpdates, ReadingAnUpdateCountsWithinTheDocumentsHeap) {
  Table t;
  t.table.heap_budget = 16 * 1024 * 1024;
  auto state = messages_of<server::DocState>(t.open(1, Role::Editor, script, "func f():\n"));
  ASSERT_EQ(state.size(), 1u);
  t.open(2, Role::Editor, script);
  TextDoc ann = text_doc_new();
  ASSERT_TRUE(apply_remote_update(ann, state[0].first.update));
  apply_local_text(ann, shadow_text(ann) + std::string(1024 * 1024, 'p'));
  auto paste = take_outgoing_updates(ann);
  ASSERT_EQ(paste.size(), 1u);

  const std::uint64_t reading = 6 * 1024 * 1024;
  {
    DroppedDocs dropped;
    std::lock_guard lock(t.table.mutex);
    ASSERT_TRUE(take_reading(t.table, 2, reading, dropped));
  }
  auto out = t.update(1, Role::Editor, script, paste[0]);
  EXPECT_EQ(refusal(out), no_heap_to_change_reason(script, t.table.heap_budget));
  EXPECT_EQ(out.size(), 1u);
  give_back_reading(t.table, 2, reading);
  out = t.update(1, Role::Editor, script, paste[0]);
  EXPECT_EQ(refusal(out), "");
  EXPECT_EQ(messages_of<server::DocUpdate>(out).size(), 1u);

  out = t.update(1, Role::Editor, script, costly_to_read(CostlyShape::NestedTypes, 64 * 1024));
  EXPECT_EQ(refusal(out), too_costly_to_read_reason(script, t.table.heap_budget));
  EXPECT_LE(documents_heap_bytes(t.table), t.table.heap_budget);
}

}  // namespace
}  // namespace velmora::testing
