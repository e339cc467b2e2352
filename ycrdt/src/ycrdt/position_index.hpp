#pragma once
// Where the items of a type's list stand in its visible text. The list is cut into blocks of
// consecutive items, each counting its items and their visible UTF-8 bytes, and a Fenwick tree
// over the blocks' bytes gives the offset of a block; so an item's offset, or the item at an
// offset, costs a logarithm of the blocks plus a walk inside one block, however long the text.
// Only the list that starts at the type's first item is indexed (map entries are not).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ycrdt {

struct Item;

/// Consecutive items of a list: the first, how many, and their visible UTF-8 bytes.
struct PositionBlock {
  Item* first = nullptr;
  uint32_t count = 0;
  uint64_t bytes = 0;
  size_t index = 0;  // place in PositionIndex::blocks
};

/// The blocks of one type's list, in list order, and the Fenwick tree of their bytes.
struct PositionIndex {
  std::vector<std::unique_ptr<PositionBlock>> blocks;
  std::vector<uint64_t> tree;  // 1-based; entry i sums the bytes of blocks (i - lowbit(i), i]
};

/// The item has just been linked into its parent's list (left, right and the neighbours' links
/// set): it joins its left neighbour's block, or the first block when it starts the list. An
/// item outside the list (a map entry's chain) stays unindexed.
void index_linked(PositionIndex& index, Item* item);
/// The item's visible bytes changed by `delta` (wrapping: a decrease is a large value).
void index_resized(PositionIndex& index, Item* item, uint64_t delta);
/// The item, which counted `bytes` visible bytes, has just been unlinked from its list (its
/// neighbours link to each other; its own right link still names the item after it).
void index_unlinked(PositionIndex& index, Item* item, uint64_t bytes);
/// The visible offset at which an indexed item starts.
uint64_t index_offset(const PositionIndex& index, const Item* item);
/// The indexed item holding visible byte `offset` (below the indexed bytes) and its offset.
std::pair<Item*, uint64_t> index_find(const PositionIndex& index, uint64_t offset);
/// The visible bytes of the whole indexed list.
uint64_t index_bytes(const PositionIndex& index);
/// True when the blocks cover the list from `start` in order, each with its true count and bytes
/// and every item naming its block (checked by debug and fuzz builds).
bool index_matches(const PositionIndex& index, const Item* start);

}  // namespace ycrdt
