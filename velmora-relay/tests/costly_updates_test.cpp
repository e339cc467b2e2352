// Updates that cost the most to read for their size: what reading one takes counts within the
// documents' heap for its sender, and one past what may be spent is refused before it is
// decoded; while one is read, it holds up no other document's edits.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/blocking_pool.hpp"
#include "relay/doc_heap.hpp"
#include "relay/documents.hpp"
#include "support/crafted_updates.hpp"
#include "support/doc_table.hpp"
#include "support/heap_probe.hpp"
#include "support/relay_harness.hpp"
#include "support/session_helpers.hpp"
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

// Other documents' updates are held while they are read (their documents' locks are held here,
// so that they can't end): an edit of a script still reaches the other editor of it, with one
// such update sent to a script that an old rule put in the edited one's lane, and with eight at
// once, more than the threads that once ran every document's work.
TEST(CostlyUpdates, AnUpdateBeingReadHoldsUpNoOtherDocumentsEdits) {
  for (std::size_t senders : {1u, 8u}) {
    SCOPED_TRACE(senders);
    RelayHarness h;
    const std::string honest = "res://honest.gd";
    Joined ann = h.must_join("Ann");
    Joined bob = h.must_join("Bob");
    ASSERT_TRUE(h.send(ann, client::DocOpen{honest, "func f():\n"}));
    TextDoc typed = text_doc_new();
    ASSERT_TRUE(apply_remote_update(typed, h.receive_until<server::DocState>(ann).update));
    ASSERT_TRUE(h.send(bob, client::DocOpen{honest, ""}));
    (void)h.receive_until<server::DocState>(bob);

    std::vector<Joined> senders_joined;
    std::vector<std::shared_ptr<SharedDoc>> held;
    for (std::size_t i = 0; i < senders; ++i) {
      const std::string path = "res://decode" + std::to_string(i) + ".gd";
      senders_joined.push_back(h.must_join("Mal" + std::to_string(i)));
      ASSERT_TRUE(h.send(senders_joined.back(), client::DocOpen{path, "x"}));
      (void)h.receive_until<server::DocState>(senders_joined.back());
      std::lock_guard lock(h.relay->documents().mutex);
      held.push_back(h.relay->documents().docs.at(path));
    }
    // The opens' jobs end (one may still be letting its document go), and then each update's job
    // is in before the edit is sent.
    ASSERT_TRUE(h.eventually([] { return blocking_jobs_in_flight() == 0; }));
    // Declared after the harness: let go of before it waits for the jobs to end.
    std::vector<std::unique_lock<std::mutex>> blocked;
    for (std::size_t i = 0; i < senders; ++i) {
      blocked.emplace_back(held[i]->mutex);
      const std::string path = "res://decode" + std::to_string(i) + ".gd";
      ASSERT_TRUE(h.send(senders_joined[i],
                         client::DocUpdate{path, costly_to_read(CostlyShape::NestedTypes, 4096)}));
    }
    ASSERT_TRUE(h.eventually([&] { return blocking_jobs_in_flight() == senders; }));

    apply_local_text(typed, "func f():\n\tpass\n");
    for (auto& update : take_outgoing_updates(typed)) {
      ASSERT_TRUE(h.send(ann, client::DocUpdate{honest, std::move(update)}));
    }
    EXPECT_EQ(h.receive_until<server::DocUpdate>(bob).path, honest);
    blocked.clear();
    for (Joined& mal : senders_joined) (void)drain(h, mal);
  }
}

}  // namespace
}  // namespace velmora::testing
