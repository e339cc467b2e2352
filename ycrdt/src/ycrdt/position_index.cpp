/*
 * Maps between items of a list and visible UTF-8 offsets. Items are grouped into runs of
 * consecutive items (a first item, a count and their visible bytes), and a Fenwick tree over the
 * runs' byte counts gives the offset at which each run starts. `index_linked` and `index_unlinked`
 * keep the runs in step as items join or leave the chain, and `index_resized` when an item's
 * visible length changes. Runs split when they grow too large and join when they shrink too small,
 * and every such change rebuilds the tree through `renumber`. `index_offset` and `index_find` add
 * the tree prefix to a walk inside one run.
 */
#include "ycrdt/position_index.hpp"

#include "ycrdt/error.hpp"
#include "ycrdt/item.hpp"

namespace ycrdt {
namespace {

// A block splits in two above this many items; one below a quarter of it joins a neighbour
// when the two fit in half of it.
constexpr uint32_t max_block_items = 64;
constexpr uint32_t min_block_items = max_block_items / 4;

// The lowest set bit, by two's complement: 12 gives 4.
uint64_t lowbit(size_t i) {
  return i & (~i + 1);
}

void tree_add(PositionIndex& index, size_t block, uint64_t delta) {
  // The tree is 1-based, so run b sits at slot b+1. `delta` may be a negative value wrapped into
  // unsigned (`~x + 1`), and the wrapping addition still subtracts it.
  for (size_t i = block + 1; i < index.tree.size(); i += lowbit(i)) index.tree[i] += delta;
}

// Bytes of the blocks before `block`.
uint64_t tree_prefix(const PositionIndex& index, size_t block) {
  uint64_t sum = 0;
  // Run 3 sums tree[3] (run 2) and tree[2] (runs 0 and 1).
  for (size_t i = block; i > 0; i -= lowbit(i)) sum += index.tree[i];
  return sum;
}

// After blocks were added or removed: their places and the whole tree anew.
void renumber(PositionIndex& index) {
  size_t n = index.blocks.size();
  index.tree.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    // Each run's `index` is refreshed here; `tree_add` and the erases elsewhere rely on it.
    index.blocks[i]->index = i;
    index.tree[i + 1] += index.blocks[i]->bytes;
    size_t up = i + 1 + lowbit(i + 1);
    // Each slot passes its total to its parent slot, which builds the whole tree in one pass.
    if (up <= n) index.tree[up] += index.tree[i + 1];
  }
}

// Moves the items after the first half of a full block into a new block right after it.
void split_block(PositionIndex& index, PositionBlock* block) {
  Item* p = block->first;
  // The first half, rounded down, stays: of 65 items, 32 stay and 33 move.
  uint32_t keep = block->count / 2;
  for (uint32_t i = 0; i < keep; ++i) p = p->right;
  auto next = std::make_unique<PositionBlock>();
  next->first = p;
  next->count = block->count - keep;
  for (uint32_t i = 0; i < next->count; ++i, p = p->right) {
    p->block = next.get();
    next->bytes += visible_text_len(*p);
  }
  block->count = keep;
  block->bytes -= next->bytes;
  index.blocks.insert(index.blocks.begin() + static_cast<std::ptrdiff_t>(block->index + 1),
                      std::move(next));
  // Inserting a run shifts the places of all later runs, so the whole tree is rebuilt rather than
  // patched.
  renumber(index);
}

// Appends the items of `from` to the block before it and drops `from`.
void join_blocks(PositionIndex& index, PositionBlock* into, PositionBlock* from) {
  Item* p = from->first;
  // `from` must directly follow `into`, so that its items continue `into`'s chain.
  for (uint32_t i = 0; i < from->count; ++i, p = p->right) p->block = into;
  into->count += from->count;
  into->bytes += from->bytes;
  index.blocks.erase(index.blocks.begin() + static_cast<std::ptrdiff_t>(from->index));
  renumber(index);
}

}  // namespace

void index_linked(PositionIndex& index, Item* item) {
  PositionBlock* block = nullptr;
  if (item->left) {
    block = item->left->block;
    // An item whose left neighbour is outside the index is left out too.
    if (!block) return;
  } else if (item->parent && item->parent->start == item) {
    if (index.blocks.empty()) {
      index.blocks.push_back(std::make_unique<PositionBlock>());
      renumber(index);
    }
    block = index.blocks.front().get();
    // A new head of the list becomes the first item of the front run, and the old head follows it
    // there.
    block->first = item;
  } else {
    // Items with neither a left neighbour nor the list's head, such as those of a map entry's
    // chain, are not indexed.
    return;
  }
  item->block = block;
  ++block->count;
  uint64_t bytes = visible_text_len(*item);
  block->bytes += bytes;
  tree_add(index, block->index, bytes);
  // A run splits at 65 items.
  if (block->count > max_block_items) split_block(index, block);
}

void index_resized(PositionIndex& index, Item* item, uint64_t delta) {
  PositionBlock* block = item->block;
  if (!block || delta == 0) return;
  block->bytes += delta;
  tree_add(index, block->index, delta);
}

void index_unlinked(PositionIndex& index, Item* item, uint64_t bytes) {
  PositionBlock* block = item->block;
  if (!block) return;
  item->block = nullptr;
  block->bytes -= bytes;
  tree_add(index, block->index, ~bytes + 1);
  // This reads `item->right`, so it relies on that link still pointing to the next item.
  if (block->first == item) block->first = item->right;
  if (--block->count == 0) {
    index.blocks.erase(index.blocks.begin() + static_cast<std::ptrdiff_t>(block->index));
    renumber(index);
    return;
  }
  // A run below 16 items joins the run before it, or the front run joins the second run, but only
  // when the two together hold at most 32 items: 10 after 20 join into one run of 30.
  if (block->count >= min_block_items) return;
  if (block->index > 0) {
    PositionBlock* before = index.blocks[block->index - 1].get();
    if (before->count + block->count <= max_block_items / 2) join_blocks(index, before, block);
  } else if (index.blocks.size() > 1) {
    PositionBlock* after = index.blocks[1].get();
    if (after->count + block->count <= max_block_items / 2) join_blocks(index, block, after);
  }
}

uint64_t index_offset(const PositionIndex& index, const Item* item) {
  const PositionBlock* block = item->block;
  if (!block) invariant_failed("position of an item outside the list");
  // The offset is the bytes of the earlier runs plus the visible bytes before the item in its own
  // run.
  uint64_t at = tree_prefix(index, block->index);
  for (const Item* p = block->first; p != item; p = p->right) at += visible_text_len(*p);
  return at;
}

std::pair<Item*, uint64_t> index_find(const PositionIndex& index, uint64_t offset) {
  size_t n = index.blocks.size();
  size_t pos = 0;
  uint64_t rest = offset;
  size_t step = 1;
  while (step * 2 <= n) step *= 2;
  for (; step > 0 && n > 0; step /= 2) {
    // Using `<=` skips runs that end exactly at the offset and runs with no bytes: with runs of 5
    // and 3 bytes, offset 5 lands in run 1 with `rest` 0.
    if (pos + step <= n && index.tree[pos + step] <= rest) {
      pos += step;
      rest -= index.tree[pos];
    }
  }
  if (pos >= n) invariant_failed("text position beyond the items");
  const PositionBlock* block = index.blocks[pos].get();
  Item* p = block->first;
  for (uint32_t i = 0; i < block->count; ++i, p = p->right) {
    uint64_t len = visible_text_len(*p);
    // Returns the item holding the offset and that item's own start offset. Items with no visible
    // bytes are never chosen.
    if (rest < len) return {p, offset - rest};
    rest -= len;
  }
  invariant_failed("text position beyond the items");
}

uint64_t index_bytes(const PositionIndex& index) {
  return tree_prefix(index, index.blocks.size());
}

bool index_matches(const PositionIndex& index, const Item* start) {
  const Item* p = start;
  uint64_t total = 0;
  // A type whose list never held an item has no tree yet.
  if (index.blocks.empty() && index.tree.empty()) return start == nullptr;
  if (index.tree.size() != index.blocks.size() + 1) return false;
  for (size_t i = 0; i < index.blocks.size(); ++i) {
    const PositionBlock& block = *index.blocks[i];
    if (block.index != i || block.first != p || block.count == 0) return false;
    uint64_t bytes = 0;
    for (uint32_t k = 0; k < block.count; ++k, p = p->right) {
      if (!p || p->block != &block) return false;
      bytes += visible_text_len(*p);
    }
    if (bytes != block.bytes || tree_prefix(index, i) != total) return false;
    total += bytes;
  }
  // Every item of the chain must be covered, and the tree's total must equal the bytes counted.
  return p == nullptr && index_bytes(index) == total;
}

}  // namespace ycrdt
