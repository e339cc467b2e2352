#pragma once
// The heap of the shared documents (documents.hpp): what each document counts for, the room that
// dropping documents nobody has open makes, and each person's fair share of it. Used by the
// document functions with the locks documents.hpp names.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/documents.hpp"

namespace velmora {

/// Documents taken out of the table, let go of when this goes (declare it before the table's
/// lock, so that a large copy is freed after the lock); the allocator then hands their memory
/// back to the system.
struct DroppedDocs {
  std::vector<std::shared_ptr<SharedDoc>> docs;

  DroppedDocs() = default;
  DroppedDocs(const DroppedDocs&) = delete;
  DroppedDocs& operator=(const DroppedDocs&) = delete;
  ~DroppedDocs();
};

/// Whether nobody has the document open and no job works on it, so that it may be dropped.
bool is_idle(const SharedDoc& doc);

/// Takes a document out of the table with its slot and its heap. Table lock held.
void drop_document(DocTable& table,
                   std::map<std::string, std::shared_ptr<SharedDoc>>::iterator document,
                   DroppedDocs& dropped);

/// The heap a document without content counts for: the relay's records of it and an empty copy.
std::uint64_t unfilled_heap_bytes(const std::string& path);

/// The most heap filling a copy from `text` may add.
std::uint64_t fill_heap_bound(std::string_view text);

/// Counts `more` bytes of heap for `doc`, which `peer` has open or opens (and which its job
/// keeps from being dropped), when that is fair to the others and fits once documents nobody
/// has open are dropped, those closed longest ago first; false, dropping nothing, otherwise.
/// Table lock held.
bool take_heap(DocTable& table, SharedDoc& doc, std::uint16_t peer, std::uint64_t more,
               DroppedDocs& dropped);

/// Counts `more` bytes of heap for reading an update `peer` sent, as `take_heap` counts a
/// document's, until `give_back_reading`. Table lock held.
bool take_reading(DocTable& table, std::uint16_t peer, std::uint64_t more, DroppedDocs& dropped);

/// Gives back what `take_reading` counted for `peer`; once much was read, the memory that
/// reading freed goes back to the system. Table lock not held.
void give_back_reading(DocTable& table, std::uint16_t peer, std::uint64_t bytes);

/// Counts the document for its heap as measured now, in place of the bounds added since; with
/// its content lock held and the table's lock not.
void measure_heap(DocTable& table, SharedDoc& doc, const std::string& path);

/// `measure_heap` once the bounds added since the last measure come to a quarter of the copy's
/// heap and at least 1 MiB: the bounds are far above what updates usually add, and the walk
/// costs about what encoding the copy does, so this keeps the count near the heap at little
/// cost.
void measure_heap_when_due(DocTable& table, SharedDoc& doc, const std::string& path);

}  // namespace velmora
