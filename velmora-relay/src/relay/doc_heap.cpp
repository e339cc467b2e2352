#include "relay/doc_heap.hpp"

#include <algorithm>

#include "base/fatal.hpp"
#include "base/utf8.hpp"
#include "platform/heap.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/heap.hpp"

namespace velmora {

namespace {

// Dropping this much or more hands the free memory back to the system at once; smaller copies
// leave little behind.
constexpr std::uint64_t hand_back_after_bytes = 1024 * 1024;
// Bounds added since the last measure that make a document due for another.
constexpr std::uint64_t measure_after_bytes = 1024 * 1024;
// Reading this much or more hands the free memory back to the system once it is done: what was
// decoded lies in many small blocks, which the allocator would otherwise keep.
constexpr std::uint64_t hand_back_reading_bytes = 8 * 1024 * 1024;

// The relay's records of a document: the record itself, its place in the table and its path.
std::uint64_t record_bytes(const std::string& path) {
  return sizeof(SharedDoc) + 96 + path.size();
}

std::uint64_t empty_copy_bytes() {
  static const std::uint64_t bytes = ycrdt::doc_heap_bytes(*text_doc_from_string(""));
  return bytes;
}

// Drops documents nobody has open, those closed longest ago first, until the table holds at
// most `limit`. Table lock held.
void drop_idle_until(DocTable& table, std::uint64_t limit, DroppedDocs& dropped) {
  using Entry = decltype(table.docs)::iterator;
  std::vector<Entry> idle;
  for (auto it = table.docs.begin(); it != table.docs.end(); ++it) {
    if (is_idle(*it->second)) idle.push_back(it);
  }
  std::sort(idle.begin(), idle.end(), [](const Entry& a, const Entry& b) {
    return a->second->idle_since < b->second->idle_since;
  });
  for (Entry it : idle) {
    if (table.held_bytes <= limit) break;
    drop_document(table, it, dropped);
  }
}

}  // namespace

DroppedDocs::~DroppedDocs() {
  if (docs.empty()) return;
  std::uint64_t bytes = 0;
  for (const auto& doc : docs) bytes += doc->held_bytes;  // out of the table: nobody changes it
  docs.clear();
  if (bytes >= hand_back_after_bytes) platform::hand_back_free_memory();
}

bool is_idle(const SharedDoc& doc) {
  return doc.subscribers.empty() && doc.users == 0;
}

void drop_document(DocTable& table,
                   std::map<std::string, std::shared_ptr<SharedDoc>>::iterator document,
                   DroppedDocs& dropped) {
  table.held_bytes -= document->second->held_bytes;
  if (document->second->holds_slot) --table.slots_taken;
  dropped.docs.push_back(std::move(document->second));
  table.docs.erase(document);
}

std::uint64_t unfilled_heap_bytes(const std::string& path) {
  return record_bytes(path) + empty_copy_bytes();
}

std::uint64_t fill_heap_bound(std::string_view text) {
  // Bytes that aren't UTF-8 become U+FFFD, three bytes each.
  const std::uint64_t bytes = is_valid_utf8(text) ? text.size() : 3 * text.size();
  ycrdt::StructRef piece;
  piece.content.kind = ycrdt::ContentKind::String;
  return ycrdt::struct_heap_bound(piece, bytes) + 1024;  // and the text's position index
}

namespace {

// Whether `more` bytes fit for `peer` within the bound, fairly, once documents nobody has
// open are dropped (which it drops). Table lock held.
bool make_room(DocTable& table, std::uint16_t peer, std::uint64_t more, DroppedDocs& dropped) {
  const std::uint64_t budget = table.heap_budget;
  const std::uint64_t kept_for_others = (max_people - 1) * kept_for_each(budget);
  const std::uint64_t counted = table.held_bytes + table.reading_bytes;
  if (counted + more + kept_for_others <= budget) return true;
  // Near the bound: what the documents people have open hold and what is being read, and what
  // each person holds (a document counts for everyone who has it open, a reading for its
  // sender).
  std::uint64_t in_use = table.reading_bytes;
  std::map<std::uint16_t, std::uint64_t> held = table.reading_by_peer;
  for (const auto& [path, other] : table.docs) {
    if (is_idle(*other)) continue;
    in_use += other->held_bytes;
    for (std::uint16_t subscriber : other->subscribers) held[subscriber] += other->held_bytes;
  }
  if (!fair_to_take(budget, in_use, more, held, peer)) return false;
  drop_idle_until(table, budget - more - table.reading_bytes, dropped);
  return true;
}

}  // namespace

bool take_heap(DocTable& table, SharedDoc& doc, std::uint16_t peer, std::uint64_t more,
               DroppedDocs& dropped) {
  if (!make_room(table, peer, more, dropped)) return false;
  doc.held_bytes += more;
  table.held_bytes += more;
  return true;
}

bool take_reading(DocTable& table, std::uint16_t peer, std::uint64_t more, DroppedDocs& dropped) {
  if (!make_room(table, peer, more, dropped)) return false;
  table.reading_by_peer[peer] += more;
  table.reading_bytes += more;
  return true;
}

void give_back_reading(DocTable& table, std::uint16_t peer, std::uint64_t bytes) {
  {
    std::lock_guard lock(table.mutex);
    auto reading = table.reading_by_peer.find(peer);
    if (reading == table.reading_by_peer.end() || reading->second < bytes) {
      fatal("a reading given back was never counted");
    }
    reading->second -= bytes;
    if (reading->second == 0) table.reading_by_peer.erase(reading);
    table.reading_bytes -= bytes;
  }
  if (bytes >= hand_back_reading_bytes) platform::hand_back_free_memory();
}

void measure_heap(DocTable& table, SharedDoc& doc, const std::string& path) {
  const std::uint64_t heap =
      record_bytes(path) + (doc.doc ? ycrdt::doc_heap_bytes(*doc.doc) : empty_copy_bytes());
  doc.heap_measured = heap;
  doc.heap_since = 0;
  std::lock_guard lock(table.mutex);
  table.held_bytes = table.held_bytes - doc.held_bytes + heap;
  doc.held_bytes = heap;
}

void measure_heap_when_due(DocTable& table, SharedDoc& doc, const std::string& path) {
  if (doc.heap_since >= std::max(measure_after_bytes, doc.heap_measured / 4)) {
    measure_heap(table, doc, path);
  }
}

}  // namespace velmora
