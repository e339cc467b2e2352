#include "relay/documents.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "files/path_rules.hpp"
#include "relay/doc_heap.hpp"
#include "relay/fan_out.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/doc.hpp"
#include "ycrdt/transaction.hpp"

namespace velmora {

namespace {

// The whole-state encoding of a document that holds nothing.
const std::vector<std::uint8_t>& empty_state() {
  static const std::vector<std::uint8_t> state = encode_text_doc(*text_doc_from_string(""));
  return state;
}

std::string no_heap_reason(const std::string& path, std::string_view outcome,
                           std::uint64_t budget) {
  return fmt::format(
      "{} wasn't {}: the open documents use the memory the host keeps for documents ({} bytes, "
      "shared fairly among the people here); closing some of yours gives it back",
      path, outcome, budget);
}

void answer(const DocOutput& deliver, std::uint16_t peer, std::string reason) {
  Envelopes out;
  out.push_back(ordered(server::NotAllowed{std::move(reason)}, Route::to(peer)));
  deliver(std::move(out));
}

// The document nobody has had open for longest among those that hold a slot; none when every
// slot belongs to a document in use. Called with the table's lock held.
auto oldest_idle_slot(DocTable& table) {
  auto oldest = table.docs.end();
  for (auto it = table.docs.begin(); it != table.docs.end(); ++it) {
    const SharedDoc& doc = *it->second;
    if (!doc.holds_slot || !is_idle(doc)) continue;
    if (oldest == table.docs.end() || doc.idle_since < oldest->second->idle_since) oldest = it;
  }
  return oldest;
}

// Whether a slot is free, or can be freed by dropping a document nobody has open.
bool slot_available(DocTable& table) {
  return table.slots_taken < max_docs || oldest_idle_slot(table) != table.docs.end();
}

// A slot for a document that takes one, freeing the slot of the document nobody has had open for
// longest when all are taken. False when every slot belongs to a document in use. Called with
// the table's lock held.
bool take_slot(DocTable& table, DroppedDocs& dropped) {
  if (table.slots_taken >= max_docs) {
    auto oldest = oldest_idle_slot(table);
    if (oldest == table.docs.end()) return false;
    drop_document(table, oldest, dropped);
  }
  ++table.slots_taken;
  return true;
}

// The slots of documents someone has open or a job works on, which can't be freed.
std::uint64_t slots_in_use(const DocTable& table) {
  std::uint64_t used = 0;
  for (const auto& [path, doc] : table.docs) used += doc->holds_slot && !is_idle(*doc);
  return used;
}

// Marks a document that nobody has open any more: without content it goes at once (unless a job
// still works on it), with content it waits for its slot to be wanted. Called with the table's
// lock held.
void note_unsubscribed(DocTable& table, const std::string& path, SharedDoc& doc,
                       DroppedDocs& dropped) {
  if (!doc.subscribers.empty()) return;
  doc.idle_since = ++table.idle_count;
  if (!doc.holds_slot && doc.users == 0) drop_document(table, table.docs.find(path), dropped);
}

void unsubscribe(DocTable& table, std::uint16_t peer, SharedDoc& doc) {
  if (doc.subscribers.erase(peer) == 0) return;
  if (--table.open_by_peer[peer] == 0) table.open_by_peer.erase(peer);
}

// The document a job works on, held (`users`) until `release` lets it go.
struct Held {
  std::shared_ptr<SharedDoc> doc;
  std::string refusal;  // set instead when the job must be answered with a refusal
};

void release(DocTable& table, const std::string& path, SharedDoc& doc, DroppedDocs& dropped) {
  std::lock_guard lock(table.mutex);
  --doc.users;
  note_unsubscribed(table, path, doc, dropped);
}

// The documents `peer` has open. Called with the table's lock held.
std::size_t open_count(const DocTable& table, std::uint16_t peer) {
  auto open = table.open_by_peer.find(peer);
  return open == table.open_by_peer.end() ? 0 : open->second;
}

// Why `peer` may not take a slot for `path`, or keep a closed document's from going, if it may
// not: no slot can be freed for one it takes, or the ones left are kept for the others, told as
// the `outcome` that didn't happen. Called with the table's lock held.
std::string slot_refusal(DocTable& table, std::uint16_t peer, const std::string& path,
                         bool takes_slot, std::string_view outcome) {
  if (takes_slot && !slot_available(table)) return too_many_docs_reason();
  if (!fair_to_take(max_docs, slots_in_use(table), 1, table.open_by_peer, peer)) {
    return kept_for_others_reason(path, outcome, open_count(table, peer), "documents");
  }
  return {};
}

// Why a peer that doesn't have the document open yet may not open it now, if it may not: past
// its own limit, or refused a slot it takes or a closed document's it keeps from going. Called
// with the table's lock held.
std::string open_refusal(DocTable& table, const DocSender& sender, const std::string& path,
                         const SharedDoc* found, bool takes_slot) {
  if (open_count(table, sender.peer) >= max_docs_open_per_peer) {
    return too_many_open_docs_reason();
  }
  const bool pins_slot = takes_slot || (found && found->holds_slot && is_idle(*found));
  if (!pins_slot) return {};
  return slot_refusal(table, sender.peer, path, takes_slot, "opened");
}

// Takes the document for an open: makes it when missing, takes a slot when an editor opens a
// document that has none (it fills it), and counts the heap a new or filled copy may take.
// Called with the table's lock held.
Held hold_for_open(DocTable& table, const DocSender& sender, const client::DocOpen& message,
                   DroppedDocs& dropped) {
  const std::string& path = message.path;
  auto found = table.docs.find(path);
  std::shared_ptr<SharedDoc> doc = found == table.docs.end() ? nullptr : found->second;
  if (doc && doc->subscribers.contains(sender.peer)) {
    ++doc->users;
    return {doc, {}};
  }
  const bool fills = can_edit(sender.role) && !(doc && doc->holds_slot);
  if (std::string refusal = open_refusal(table, sender, path, doc.get(), fills); !refusal.empty()) {
    return {nullptr, std::move(refusal)};
  }
  const bool made = !doc;
  if (made) doc = std::make_shared<SharedDoc>();
  // Held from here on, so that making room drops other documents only.
  ++doc->users;
  const std::uint64_t more =
      (made ? unfilled_heap_bytes(path) : 0) + (fills ? fill_heap_bound(message.text) : 0);
  if (more > 0 && !take_heap(table, *doc, sender.peer, more, dropped)) {
    --doc->users;
    return {nullptr, no_heap_to_open_reason(path, table.heap_budget)};
  }
  if (made) table.docs.emplace(path, doc);
  if (fills) {
    take_slot(table, dropped);  // one was available, and dropping documents only frees slots
    doc->holds_slot = true;
  }
  return {doc, {}};
}

// Fills a copy that only viewers have opened with the first editor's text; the viewers get the
// text as an update from that editor. Nobody could change the copy before, so it is empty.
void fill_document(DocTable& table, SharedDoc& doc, std::uint16_t editor,
                   const client::DocOpen& message, const DocOutput& deliver) {
  doc.doc = text_doc_from_string(message.text);
  doc.filled = true;
  std::set<std::uint16_t> viewers;
  {
    std::lock_guard lock(table.mutex);
    viewers = doc.subscribers;
  }
  Envelopes out;
  fan_out(out, viewers, editor, Lane::ordered(),
          server::DocUpdate{message.path, editor, encode_text_doc(*doc.doc)});
  if (!out.empty()) deliver(std::move(out));
}

std::vector<std::uint8_t> encode_state(SharedDoc& doc) {
  if (!doc.doc) return empty_state();
  std::vector<std::uint8_t> state = encode_text_doc(*doc.doc);
  doc.measured_bytes = state.size();
  doc.growth_since = 0;
  return state;
}

// What reading one update takes for its sender, counted in the table while it is read.
struct Reading {
  DocTable& table;
  std::uint16_t peer = 0;
  std::uint64_t taken = 0;

  // Counts `bytes` for the sender when that is fair; called with no lock held.
  bool take(std::uint64_t bytes, DroppedDocs& dropped) {
    std::lock_guard lock(table.mutex);
    if (!take_reading(table, peer, bytes, dropped)) return false;
    taken = bytes;
    return true;
  }
  void give_back() {
    if (taken > 0) give_back_reading(table, peer, std::exchange(taken, 0));
  }
};

// Applies an update within the limits, what reading it takes and its heap counted in the table
// while it is read, measuring the copy again first when the bounds of earlier updates, rather
// than its size or heap, leave no room for this one.
ycrdt::Result<ycrdt::UpdateCost> apply_within_limits(DocTable& table, SharedDoc& doc,
                                                     const DocSender& sender,
                                                     const client::DocUpdate& message,
                                                     Reading& reading, DroppedDocs& dropped) {
  auto limits = [&] {
    const std::uint64_t used = doc.measured_bytes + doc.growth_since;
    return ycrdt::UpdateLimits{
        max_doc_update_work, used < max_doc_state_bytes ? max_doc_state_bytes - used : 0,
        [&](const ycrdt::UpdateCost& cost) {
          std::lock_guard lock(table.mutex);
          return take_heap(table, doc, sender.peer, cost.memory, dropped);
        },
        [&](std::uint64_t bytes) { return reading.take(bytes, dropped); },
        // What no person's share could hold is refused before it is counted in full.
        most_for_one(table.heap_budget)};
  };
  auto apply = [&] {
    auto applied = apply_doc_update(*doc.doc, message.update, limits());
    reading.give_back();
    return applied;
  };
  auto applied = apply();
  if (!applied && applied.error() == ycrdt::Error::TooLarge && doc.growth_since > 0) {
    encode_state(doc);
    applied = apply();
  }
  if (!applied && applied.error() == ycrdt::Error::NotAdmitted && doc.heap_since > 0) {
    measure_heap(table, doc, message.path);
    applied = apply();
  }
  if (applied) {
    doc.growth_since += applied->growth;
    doc.heap_since += applied->memory;
    measure_heap_when_due(table, doc, message.path);
  }
  return applied;
}

}  // namespace

void open_document(DocTable& table, const DocSender& sender, client::DocOpen& message,
                   const DocOutput& deliver) {
  if (!is_res_path(message.path)) return;
  if (message.text.size() > max_doc_bytes) {
    return answer(deliver, sender.peer, too_large_open_text_reason(message.path));
  }
  DroppedDocs dropped;  // let go of after every lock
  Held held;
  {
    std::lock_guard lock(table.mutex);
    if (!sender.present()) return;
    held = hold_for_open(table, sender, message, dropped);
  }
  if (!held.doc) return answer(deliver, sender.peer, std::move(held.refusal));
  SharedDoc& doc = *held.doc;
  {
    std::lock_guard content(doc.mutex);
    bool changed = doc.heap_since > 0;
    if (!doc.filled && can_edit(sender.role)) {
      fill_document(table, doc, sender.peer, message, deliver);
      changed = true;
    }
    // The heap counted so far is a bound; the copy is walked anyway to encode it.
    if (changed) measure_heap(table, doc, message.path);
    std::vector<std::uint8_t> state = encode_state(doc);
    // The limits keep a copy within what a `DocState` carries; should one outgrow it still, an
    // opener is told so rather than cut off.
    const bool fits = state.size() <= max_doc_state_bytes;
    bool subscribed = false;
    {
      std::lock_guard lock(table.mutex);
      if (fits && sender.present()) {
        if (doc.subscribers.insert(sender.peer).second) ++table.open_by_peer[sender.peer];
        subscribed = true;
      }
    }
    if (subscribed) {
      Envelopes out;
      out.push_back(
          ordered(server::DocState{message.path, std::move(state)}, Route::to(sender.peer)));
      deliver(std::move(out));
    } else if (!fits) {
      answer(deliver, sender.peer, too_large_to_open_reason(message.path));
    }
  }
  release(table, message.path, doc, dropped);
}

void update_document(DocTable& table, const DocSender& sender, client::DocUpdate& message,
                     const DocOutput& deliver) {
  if (message.update.size() > max_doc_bytes) {
    return answer(deliver, sender.peer, too_large_change_reason(message.path));
  }
  // Refused for the role the sender had when its message was taken, and told so, naming the
  // document: its editor takes its copy back to the shared text.
  if (!can_edit(sender.role)) {
    if (is_res_path(message.path)) answer(deliver, sender.peer, viewer_change_reason(message.path));
    return;
  }
  DroppedDocs dropped;  // let go of after every lock
  Held held;
  {
    std::lock_guard lock(table.mutex);
    auto found = table.docs.find(message.path);
    if (found == table.docs.end() || !found->second->subscribers.contains(sender.peer)) return;
    SharedDoc& doc = *found->second;
    // A copy that only viewers have opened takes a slot once an editor (a viewer promoted since)
    // changes it.
    if (!doc.holds_slot) {
      std::string refusal = slot_refusal(table, sender.peer, message.path, true, "changed");
      if (!refusal.empty()) return answer(deliver, sender.peer, std::move(refusal));
      take_slot(table, dropped);
      doc.holds_slot = true;
    }
    ++doc.users;
    held.doc = found->second;
  }
  SharedDoc& doc = *held.doc;
  {
    std::lock_guard content(doc.mutex);
    if (!doc.doc) doc.doc = text_doc_from_string("");
    Reading reading{table, sender.peer};
    auto applied = apply_within_limits(table, doc, sender, message, reading, dropped);
    if (applied) {
      // A copy that an accepted update changed holds text somebody has: the next editor's open
      // must not replace it (a viewer promoted to editor may be the one that filled it).
      doc.filled = true;
      std::set<std::uint16_t> subscribers;
      {
        std::lock_guard lock(table.mutex);
        subscribers = doc.subscribers;
      }
      Envelopes out;
      fan_out(out, subscribers, sender.peer, Lane::ordered(),
              server::DocUpdate{message.path, sender.peer, std::move(message.update)});
      if (!out.empty()) deliver(std::move(out));
    } else if (applied.error() == ycrdt::Error::TooCostly) {
      answer(deliver, sender.peer, too_costly_update_reason(message.path));
    } else if (applied.error() == ycrdt::Error::TooLarge) {
      answer(deliver, sender.peer, too_large_update_reason(message.path));
    } else if (applied.error() == ycrdt::Error::TooCostlyToRead) {
      answer(deliver, sender.peer, too_costly_to_read_reason(message.path, table.heap_budget));
    } else if (applied.error() == ycrdt::Error::NotAdmitted) {
      answer(deliver, sender.peer, no_heap_to_change_reason(message.path, table.heap_budget));
    }
  }
  release(table, message.path, doc, dropped);
}

void close_document(DocTable& table, std::uint16_t peer, const std::string& path) {
  DroppedDocs dropped;  // let go of after the lock
  std::lock_guard lock(table.mutex);
  auto found = table.docs.find(path);
  if (found == table.docs.end()) return;
  std::shared_ptr<SharedDoc> doc = found->second;
  unsubscribe(table, peer, *doc);
  note_unsubscribed(table, path, *doc, dropped);
}

void leave_documents(DocTable& table, std::uint16_t peer) {
  DroppedDocs dropped;  // let go of after the lock
  std::lock_guard lock(table.mutex);
  std::vector<std::string> left;
  for (auto& [path, doc] : table.docs) {
    if (doc->subscribers.contains(peer)) left.push_back(path);
  }
  for (const std::string& path : left) {
    std::shared_ptr<SharedDoc> doc = table.docs.at(path);
    unsubscribe(table, peer, *doc);
    note_unsubscribed(table, path, *doc, dropped);
  }
}

std::vector<std::string> document_paths(DocTable& table) {
  std::lock_guard lock(table.mutex);
  std::vector<std::string> paths;
  for (const auto& [path, doc] : table.docs) paths.push_back(path);
  return paths;
}

std::uint64_t documents_heap_bytes(DocTable& table) {
  std::lock_guard lock(table.mutex);
  return table.held_bytes + table.reading_bytes;
}

std::optional<std::vector<std::uint8_t>> document_state(DocTable& table, const std::string& path) {
  std::shared_ptr<SharedDoc> doc;
  {
    std::lock_guard lock(table.mutex);
    auto found = table.docs.find(path);
    if (found == table.docs.end()) return std::nullopt;
    doc = found->second;
  }
  std::lock_guard content(doc->mutex);
  return encode_state(*doc);
}

std::string too_many_docs_reason() {
  return fmt::format("too many shared documents are in use ({})", max_docs);
}

std::string too_many_open_docs_reason() {
  return fmt::format("you have too many documents open ({})", max_docs_open_per_peer);
}

std::string docs_kept_for_others_reason(const std::string& path, std::size_t open) {
  return kept_for_others_reason(path, "opened", open, "documents");
}

std::string doc_change_kept_for_others_reason(const std::string& path, std::size_t open) {
  return kept_for_others_reason(path, "changed", open, "documents");
}

std::string no_heap_to_open_reason(const std::string& path, std::uint64_t budget) {
  return no_heap_reason(path, "opened", budget);
}

std::string no_heap_to_change_reason(const std::string& path, std::uint64_t budget) {
  return no_heap_reason(path, "changed", budget);
}

std::string too_costly_update_reason(const std::string& path) {
  return fmt::format("{} wasn't changed: the change would take more than {} steps to merge", path,
                     max_doc_update_work);
}

std::string too_costly_to_read_reason(const std::string& path, std::uint64_t budget) {
  return fmt::format(
      "{} wasn't changed: reading the change would take more than the {} bytes one person may "
      "use of the memory the host keeps for documents",
      path, most_for_one(budget));
}

std::string too_large_change_reason(const std::string& path) {
  return fmt::format("{} wasn't changed: one change may be at most {} bytes", path, max_doc_bytes);
}

std::string too_large_open_text_reason(const std::string& path) {
  return fmt::format("{} wasn't opened: the text sent with it is over {} bytes", path,
                     max_doc_bytes);
}

}  // namespace velmora
