/*
 * Keeps each client's integrated structs in a vector ordered by clock, and the store deletes them
 * all when it is destroyed. Lookups go through find_index, which guesses a position from the clock
 * and then binary-searches. The clean-start and clean-end calls split an item so that an id lands
 * on its boundary. split_item keeps the sibling links, the parent's position index and map entry,
 * and the transaction's notes consistent with the item list.
 */
#include "ycrdt/block_store.hpp"

#include "ycrdt/transaction.hpp"

namespace ycrdt {

BlockStore::~BlockStore() {
  for (auto& [client, items] : clients) {
    for (Item* item : items) delete item;
  }
}

uint64_t store_state(const BlockStore& store, uint64_t client) {
  auto it = store.clients.find(client);
  if (it == store.clients.end() || it->second.empty()) return 0;
  const Item* last = it->second.back();
  return last->id.clock + last->len;
}

StateVector store_state_vector(const BlockStore& store) {
  StateVector sv;
  for (const auto& [client, items] : store.clients) {
    if (!items.empty()) sv.clocks[client] = items.back()->id.clock + items.back()->len;
  }
  return sv;
}

// Needs a non-empty list and a clock below the last struct's end; anything else ends in
// invariant_failed.
size_t find_index(const std::vector<Item*>& items, uint64_t clock) {
  size_t lo = 0;
  size_t hi = items.size() - 1;
  // Most lookups hit the newest structs, so guess from the clock first.
  const Item* last = items[hi];
  uint64_t end = last->id.clock + last->len;
  // Interpolation guess: with hi=9, end=100 and clock=50, mid starts at 450/100=4. The 128-bit
  // product keeps clock*hi from overflowing.
  size_t mid =
      end == 0 ? 0 : static_cast<size_t>((static_cast<unsigned __int128>(clock) * hi) / end);
  if (mid > hi) mid = hi;
  while (lo <= hi) {
    const Item* s = items[mid];
    if (s->id.clock <= clock) {
      if (clock < s->id.clock + s->len) return mid;
      lo = mid + 1;
    } else {
      // Stops at index 0 rather than wrap hi around, which reaches the failure below.
      if (mid == 0) break;
      hi = mid - 1;
    }
    mid = lo + (hi - lo) / 2;
  }
  invariant_failed("clock not in store");
}

Item* find_item(const BlockStore& store, Id id) {
  auto it = store.clients.find(id.client);
  if (it == store.clients.end() || it->second.empty()) return nullptr;
  const auto& items = it->second;
  if (id.clock >= items.back()->id.clock + items.back()->len) return nullptr;
  return items[find_index(items, id.clock)];
}

void add_struct(BlockStore& store, Item* item) {
  auto& items = store.clients[item->id.client];
  // Only the end-to-end case is appended; a gap or overlap fails. A client's first struct is taken
  // at any clock.
  if (!items.empty() && items.back()->id.clock + items.back()->len != item->id.clock) {
    invariant_failed("struct added out of clock order");
  }
  items.push_back(item);
}

namespace {

// A cut inside a surrogate pair turned one four-byte character into two U+FFFD (six bytes):
// a visible text grows by the difference, and the cut is noted for the transaction's delta.
void note_pair_cut(Transaction& t, Item& left, const Item& right, uint64_t grown) {
  // Notes the cut only for items from earlier transactions. Deleted or map-entry items don't count
  // toward text_len, and the markers are cleared because positions after the cut have shifted.
  if (!inserted_here(t, left.id)) t.pair_cuts.push_back(right.id);
  Branch* parent = left.parent;
  if (left.deleted || has_parent_sub(left)) return;
  parent->text_len += grown;
  parent->markers.clear();
  mark_changed(t, parent);
}

}  // namespace

Item* split_item(Transaction& t, std::vector<Item*>& items, size_t index, uint64_t diff) {
  Item* left = items[index];
  auto* right = new Item();
  right->id = {left->id.client, left->id.clock + diff};
  right->len = left->len - diff;
  right->gc = left->gc;
  right->deleted = left->deleted;
  right->keep = left->keep;
  right->parent = left->parent;
  if (!left->gc) {
    right->left = left;
    right->right = left->right;
    // The right part's origin is the last clock of the left part: with left at clock 10, len 5 and
    // diff 2, right starts at 12 with origin 11.
    right->origin = some_id({left->id.client, left->id.clock + diff - 1});
    right->right_origin = left->right_origin;
    uint64_t bytes_before = content_text(left->content).size();
    uint64_t visible_before = visible_text_len(*left);
    right->content = content_splice(left->content, diff);
    uint64_t bytes_after = content_text(left->content).size() + content_text(right->content).size();
    // Spliced text that grew in bytes means a surrogate pair was cut.
    if (bytes_after > bytes_before) note_pair_cut(t, *left, *right, bytes_after - bytes_before);
    if (left->extra) {
      auto& extra = extra_of(*right);
      extra.has_parent_sub = left->extra->has_parent_sub;
      extra.parent_sub = left->extra->parent_sub;
      if (left->extra->redone.present) {
        extra.redone =
            some_id({left->extra->redone.id.client, left->extra->redone.id.clock + diff});
      }
    }
    left->right = right;
    if (right->right) right->right->left = right;
    if (left->block) {
      // The left part's bytes first: a full block splits by the items' current bytes.
      index_resized(left->parent->positions, left, visible_text_len(*left) - visible_before);
      index_linked(left->parent->positions, right);
    }
    // A map entry points at its rightmost item, which is now the right part.
    if (has_parent_sub(*right) && right->right == nullptr) {
      right->parent->map[right->extra->parent_sub] = right;
    }
  }
  left->len = diff;
  items.insert(items.begin() + index + 1, right);
  t.split_ids.push_back(right->id);
  return right;
}

size_t find_index_clean_start(Transaction& t, std::vector<Item*>& items, uint64_t clock) {
  size_t index = find_index(items, clock);
  Item* s = items[index];
  if (s->id.clock < clock && !s->gc) {
    // Returns the right part. Gc structs are not split, so their index may start before the clock.
    split_item(t, items, index, clock - s->id.clock);
    return index + 1;
  }
  return index;
}

Item* item_clean_start(Transaction& t, Id id) {
  auto it = t.doc->store.clients.find(id.client);
  if (it == t.doc->store.clients.end() || id.clock >= store_state(t.doc->store, id.client)) {
    return nullptr;
  }
  return it->second[find_index_clean_start(t, it->second, id.clock)];
}

Item* item_clean_end(Transaction& t, Id id) {
  auto it = t.doc->store.clients.find(id.client);
  if (it == t.doc->store.clients.end() || id.clock >= store_state(t.doc->store, id.client)) {
    return nullptr;
  }
  auto& items = it->second;
  size_t index = find_index(items, id.clock);
  Item* s = items[index];
  if (id.clock != s->id.clock + s->len - 1 && !s->gc) {
    // diff covers up to and including id.clock, so s, now the left part, ends exactly at the id.
    split_item(t, items, index, id.clock - s->id.clock + 1);
  }
  return s;
}

}  // namespace ycrdt
