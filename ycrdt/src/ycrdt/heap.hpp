#pragma once
// What a document takes of the heap: a measure by walking what it holds, and the most a struct
// of an update may add, for the bounds of `update_cost`. Both count allocations at their size
// plus the allocator's header, so that a holder of many documents can keep them within a budget.

#include <cstdint>
#include <string>

#include "ycrdt/doc.hpp"

namespace ycrdt {

/// Heap bytes one struct takes besides its content: the item, its pointer in its client's list,
/// its share of its type's position index, and the allocator's header.
inline constexpr uint64_t struct_heap_bytes = sizeof(Item) + 16 + 8 + 8;

/// The heap a document holds: its items and their contents (each shared buffer once), map keys,
/// nested types, the structs and deletions waiting for what they need, and the document itself.
/// Walks every struct.
uint64_t doc_heap_bytes(const Doc& doc);

/// The most heap a struct of an update may add once integrated or kept waiting, from its kind
/// and the size of its encoding: a string's text may later be copied once more, when a piece of
/// it that a cut left is continued.
uint64_t struct_heap_bound(const StructRef& s, uint64_t encoded_bytes);

/// The heap a root type that an update names, and the document lacks, takes once made: its
/// node in the document's roots, the type with the first block of its positions, and both
/// copies of its name.
uint64_t root_heap_bound(const std::string& name);

/// The most heap a cut of a piece of `text_bytes` may add: the new piece, a shared buffer with
/// its character marks when the cut moves a long string into one, and what copies of both sides
/// keep, `copied_bytes` together, when cuts fall inside surrogate pairs.
uint64_t cut_heap_bound(uint64_t text_bytes, uint64_t copied_bytes);

/// The most heap continuing `item` (a struct of its client right after it, merged into it when
/// the transaction ends) may add besides the new content: an eighth more room for what its
/// storage holds, and a copy of a piece that shares its buffer.
uint64_t continuation_heap_bound(const Item& item);

}  // namespace ycrdt
