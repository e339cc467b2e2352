/*
 * Opens transactions on a document and commits them, then squashes neighbouring items back
 * together. The constructor makes the transaction the document's only active one and snapshots its
 * state vector. The delete set, split ids and changed list fill while the transaction is open and
 * drive the commit. commit runs once, and the destructor also calls it. It normalizes deletions,
 * calls type observers and after-transaction hooks, and drops deleted content when the document
 * collects garbage. It then merges items around deletions, splits and new insertions, checks
 * lengths in debug builds, frees the active slot and passes the encoded update to update
 * observers.
 */
#include "ycrdt/transaction.hpp"

#include <algorithm>

#include "ycrdt/block_store.hpp"

namespace ycrdt {
namespace {

// Two collected ranges with equal flags always merge. Other items merge only when right continues
// left's clocks (left at 5 with len 3, right at 8), has left's last id as origin and is left's
// direct right neighbour. They must also share right origin and parent, neither may be redone or a
// map value, and both must hold the same mergeable content kind.
bool can_merge(const Item* left, const Item* right) {
  if (left->gc != right->gc || left->deleted != right->deleted) return false;
  if (left->gc) return true;
  if (left->id.client != right->id.client || left->id.clock + left->len != right->id.clock) {
    return false;
  }
  if (!(right->origin == some_id(last_id(*left))) || left->right != right ||
      !(left->right_origin == right->right_origin) || left->parent != right->parent) {
    return false;
  }
  if (redone_of(*left).present || redone_of(*right).present) return false;
  if (has_parent_sub(*left) || has_parent_sub(*right)) return false;
  ContentKind k = left->content.kind;
  return k == right->content.kind && (k == ContentKind::String || k == ContentKind::Deleted ||
                                      k == ContentKind::Json || k == ContentKind::Any);
}

// Squashes right into left; right is freed by the caller.
void merge_items(Item* left, Item* right) {
  // Only non-collected items sit in a type's list. A marker on right moves to left, and its index
  // drops by left's visible length so it names left's start: index 10 with 4 visible bytes in left
  // becomes 6.
  if (!left->gc) {
    for (auto& m : left->parent->markers) {
      if (m.item == right) {
        m.item = left;
        m.index -= visible_text_len(*left);
      }
    }
    // Both visible lengths are read before content_merge so the position index learns exactly how
    // much left grew and how much right took with it.
    uint64_t visible_left = visible_text_len(*left);
    uint64_t visible_right = visible_text_len(*right);
    content_merge(left->content, right->content);
    left->right = right->right;
    if (left->right) left->right->left = left;
    PositionIndex& positions = left->parent->positions;
    index_resized(positions, left, visible_text_len(*left) - visible_left);
    index_unlinked(positions, right, visible_right);
  }
  // A merged item must stay kept if either half was kept for undo.
  if (right->keep) left->keep = true;
  left->len += right->len;
}

// Merges items[pos] into its left neighbours while possible; returns how many were merged.
size_t merge_with_lefts(std::vector<Item*>& items, size_t pos) {
  // Each absorbed item is freed and its slot nulled. The run of nulled slots is then erased at
  // once: pos 5 merging into 4 and 3 ends with i at 3 and merged 2, and erases slots 4 and 5.
  size_t i = pos;
  while (i > 0 && can_merge(items[i - 1], items[i])) {
    merge_items(items[i - 1], items[i]);
    delete items[i];
    items[i] = nullptr;
    --i;
  }
  size_t merged = pos - i;
  if (merged > 0) items.erase(items.begin() + (pos + 1 - merged), items.begin() + pos + 1);
  return merged;
}

// Ranges are walked from the end of each client's list so erasing entries never shifts ranges
// still to come.
void merge_delete_set(Transaction& t) {
  for (const auto& [client, ranges] : t.delete_set.clients) {
    auto it = t.doc->store.clients.find(client);
    if (it == t.doc->store.clients.end()) continue;
    auto& items = it->second;
    for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
      auto si = static_cast<int64_t>(
          std::min(items.size() - 1, 1 + find_index(items, r->clock + r->len - 1)));
      while (si > 0 && items[si]->id.clock >= r->clock) {
        si -= 1 + static_cast<int64_t>(merge_with_lefts(items, static_cast<size_t>(si)));
      }
    }
  }
}

// Split ids go newest first. If the item after the split merges through two neighbours, the split
// item has already joined its left. Otherwise the split item is tried against its own left.
void merge_split_items(Transaction& t) {
  for (auto id = t.split_ids.rbegin(); id != t.split_ids.rend(); ++id) {
    auto& items = t.doc->store.clients[id->client];
    size_t pos = find_index(items, id->clock);
    if (pos + 1 < items.size() && merge_with_lefts(items, pos + 1) > 1) continue;
    if (pos > 0) merge_with_lefts(items, pos);
  }
}

// Only clients whose clock moved are walked, from the end down to the item holding the old clock,
// so it can join its older neighbour. The break stops the index from wrapping below zero.
void merge_new_items(Transaction& t) {
  for (auto& [client, items] : t.doc->store.clients) {
    uint64_t before = state_of(t.before_state, client);
    if (items.empty() || items.back()->id.clock + items.back()->len == before) continue;
    size_t first = before == 0 ? 1 : std::max<size_t>(find_index(items, before), 1);
    for (size_t i = items.size() - 1; i >= first && i > 0;) {
      size_t merged = merge_with_lefts(items, i);
      if (i < 1 + merged) break;
      i -= 1 + merged;
    }
  }
}

// Drops the content of deleted items that no undo step needs.
void collect_garbage(Transaction& t) {
  for (const auto& [client, ranges] : t.delete_set.clients) {
    auto it = t.doc->store.clients.find(client);
    if (it == t.doc->store.clients.end()) continue;
    auto& items = it->second;
    for (const auto& r : ranges) {
      for (size_t i = find_index(items, r.clock); i < items.size(); ++i) {
        Item* item = items[i];
        if (item->id.clock >= r.clock + r.len) break;
        ContentKind k = item->content.kind;
        if (item->gc || !item->deleted || item->keep || k == ContentKind::Deleted ||
            k == ContentKind::Type) {
          continue;
        }
        item->content = Content{};
        item->content.kind = ContentKind::Deleted;
        item->content.deleted_len = item->len;
      }
    }
  }
}

// True when something was deleted or any client's clock moved from its value before the
// transaction.
bool changed_anything(const Transaction& t) {
  if (!is_empty(t.delete_set)) return true;
  for (const auto& [client, items] : t.doc->store.clients) {
    if (!items.empty() &&
        items.back()->id.clock + items.back()->len != state_of(t.before_state, client)) {
      return true;
    }
  }
  return false;
}

// Each type's observers are copied as well, so an observer may subscribe or unsubscribe while they
// run. Types whose own item is deleted are skipped.
void call_type_observers(Transaction& t) {
  // Observers may read the transaction but run on a stable copy of the changed list.
  auto changed = t.changed;
  for (Branch* b : changed) {
    if (b->item && b->item->deleted) continue;
    auto observers = b->observers;
    for (auto& [key, fn] : observers) fn(t, *b);
  }
}

#if !defined(NDEBUG) || defined(YCRDT_CHECK_INVARIANTS)
// Each changed type's lengths must equal what its visible items add up to. The fuzz build
// (YCRDT_CHECK_INVARIANTS) walks the items after every commit; other debug builds walk a large
// type once per commits numbering a 32nd of its items, so long edits stay linear.
void check_lengths(const Transaction& t) {
  for (Branch* b : t.changed) {
    ++b->commits_since_check;
#ifndef YCRDT_CHECK_INVARIANTS
    // A type with 3200 items at its last walk is walked again after 100 further commits change it,
    // since 100 × 32 is no longer below 3200.
    if (b->commits_since_check * 32 < b->items_at_check) continue;
#endif
    uint64_t length = 0;
    uint64_t text_len = 0;
    uint64_t items = 0;
    for (const Item* p = b->start; p; p = p->right) {
      if (!p->deleted && countable(*p)) length += p->len;
      text_len += visible_text_len(*p);
      ++items;
    }
    if (length != b->length) invariant_failed("type length differs from its items");
    if (text_len != b->text_len) invariant_failed("text length differs from its items");
    if (!index_matches(b->positions, b->start)) {
      invariant_failed("position index differs from the items");
    }
    b->commits_since_check = 0;
    b->items_at_check = items;
  }
}
#else
void check_lengths(const Transaction&) {}
#endif

}  // namespace

// The snapshot is what inserted_here, changed_anything and the update encoder compare against.
Transaction::Transaction(Doc& d, std::optional<std::string> o) : doc(&d), origin(std::move(o)) {
  if (d.active) invariant_failed("a transaction is already open on this document");
  d.active = this;
  before_state = store_state_vector(d.store);
}

// Dropping the transaction commits it; committed makes a second commit a no-op.
Transaction::~Transaction() {
  commit(*this);
}

void mark_changed(Transaction& t, Branch* branch) {
  if (std::find(t.changed.begin(), t.changed.end(), branch) == t.changed.end()) {
    t.changed.push_back(branch);
  }
}

StateVector after_state(const Transaction& t) {
  return store_state_vector(t.doc->store);
}

// Clock 10 of a client that stood at 10 before the transaction is new here.
bool inserted_here(const Transaction& t, Id id) {
  return id.clock >= state_of(t.before_state, id.client);
}

bool pair_cut_at(const Transaction& t, Id id) {
  return std::find(t.pair_cuts.begin(), t.pair_cuts.end(), id) != t.pair_cuts.end();
}

// Only clients whose clocks moved are written, highest client first. Each gets its struct count,
// client and starting clock. The first struct is written from the old clock on, so an item at 8
// with from 10 starts at offset 2, and the delete set follows.
std::vector<uint8_t> encode_transaction_update(const Transaction& t) {
  Lib0Encoder e;
  std::vector<std::pair<uint64_t, const std::vector<Item*>*>> clients;
  for (const auto& [client, items] : t.doc->store.clients) {
    if (!items.empty() &&
        items.back()->id.clock + items.back()->len > state_of(t.before_state, client)) {
      clients.emplace_back(client, &items);
    }
  }
  std::sort(clients.begin(), clients.end(), [](auto& a, auto& b) { return a.first > b.first; });
  write_var_uint(e, clients.size());
  for (const auto& [client, items] : clients) {
    uint64_t from = state_of(t.before_state, client);
    size_t start = find_index(*items, from);
    write_var_uint(e, items->size() - start);
    write_var_uint(e, client);
    write_var_uint(e, from);
    write_item(e, *(*items)[start], from - (*items)[start]->id.clock);
    for (size_t i = start + 1; i < items->size(); ++i) write_item(e, *(*items)[i], 0);
  }
  write_delete_set(e, t.delete_set);
  return std::move(e.buf);
}

// Observers and hooks run before garbage collection, so they still see deleted content, and
// capture can mark it kept first. active is cleared before update observers so they may open a new
// transaction.
void commit(Transaction& t) {
  if (t.committed) return;
  t.committed = true;
  normalize(t.delete_set);
  Doc& doc = *t.doc;
  call_type_observers(t);
  auto hooks = doc.after_transaction;
  for (auto& [key, fn] : hooks) fn(t);
  if (doc.gc) collect_garbage(t);
  merge_delete_set(t);
  merge_split_items(t);
  merge_new_items(t);
  check_lengths(t);
  doc.active = nullptr;
  if (!doc.update_observers.empty() && changed_anything(t)) {
    auto update = encode_transaction_update(t);
    auto observers = doc.update_observers;
    for (auto& [key, fn] : observers) fn(t, update);
  }
}

}  // namespace ycrdt
