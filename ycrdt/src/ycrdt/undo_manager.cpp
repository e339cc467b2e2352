/*
 * Records tracked changes to one type as undo steps and replays them in reverse. The manager
 * registers an after-transaction hook under its own origin. capture turns each transaction that
 * has a tracked origin and touched the scope into a step of inserted clock ranges plus the delete
 * set, joining steps closer than the timeout. undo and redo open a transaction under the manager's
 * origin, delete what a step inserted and re-insert copies of what it deleted. capture then files
 * that transaction on the opposite stack.
 */
#include "ycrdt/undo_manager.hpp"

#include <chrono>
#include <unordered_set>

#include "ycrdt/block_store.hpp"
#include "ycrdt/transaction.hpp"

namespace ycrdt {
namespace {

uint64_t wall_clock_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t now(const UndoManager& um) {
  return um.options.now_ms ? um.options.now_ms() : wall_clock_ms();
}

bool touches_scope(const Transaction& t, const Branch* scope) {
  for (const Branch* b : t.changed) {
    // Climbs from each changed type through its item's parent, so a change in a nested type counts
    // for the scope.
    for (const Branch* x = b; x; x = x->item ? x->item->parent : nullptr) {
      if (x == scope) return true;
    }
  }
  return false;
}

// Calls fn for every struct inside the set's ranges, splitting items at the range ends.
template <class Fn>
void for_each_struct_in(Transaction& t, const DeleteSet& ds, Fn fn) {
  for (const auto& [client, ranges] : ds.clients) {
    auto it = t.doc->store.clients.find(client);
    if (it == t.doc->store.clients.end()) continue;
    for (const auto& r : ranges) {
      auto& items = it->second;
      uint64_t end = r.clock + r.len;
      // Ranges starting at or past the client's current clock hold nothing yet. Splitting at
      // r.clock and, when a struct runs past end, at end keeps fn inside the range.
      if (r.clock >= store_state(t.doc->store, client)) continue;
      size_t index = find_index_clean_start(t, items, r.clock);
      while (index < items.size() && items[index]->id.clock < end) {
        Item* s = items[index++];
        if (end < s->id.clock + s->len) find_index_clean_start(t, items, end);
        fn(s);
      }
    }
  }
}

void capture(UndoManager& um, Transaction& t) {
  bool tracked =
      t.origin && (um.options.tracked_origins.count(*t.origin) || *t.origin == um.origin);
  if (!tracked || !touches_scope(t, um.scope)) return;
  // Changes made while undoing go to the redo stack and close the current step. A fresh tracked
  // change that is not a redo clears the redo stack.
  auto& stack = um.undoing ? um.redo_stack : um.undo_stack;
  if (um.undoing) {
    stop_capturing(um);
  } else if (!um.redoing) {
    um.redo_stack.clear();
  }
  DeleteSet insertions;
  for (const auto& [client, items] : t.doc->store.clients) {
    uint64_t before = state_of(t.before_state, client);
    uint64_t after = store_state(t.doc->store, client);
    // A client that moved from 4 to 9 gives the inserted range at clock 4 with length 5.
    if (after > before) add_range(insertions, client, before, after - before);
  }
  uint64_t time = now(um);
  // last_change of 0 means capturing was stopped. Undo and redo steps are never joined to the
  // previous one.
  if (um.last_change > 0 && time - um.last_change < um.options.capture_timeout_ms &&
      !stack.empty() && !um.undoing && !um.redoing) {
    merge_into(stack.back().deletions, t.delete_set);
    merge_into(stack.back().insertions, insertions);
  } else {
    stack.push_back({std::move(insertions), t.delete_set});
  }
  if (!um.undoing && !um.redoing) um.last_change = time;
  // Deleted content of a step must survive so that undo can bring it back.
  for_each_struct_in(t, t.delete_set, [&](Item* item) {
    if (!item->gc && is_parent_of(um.scope, item)) keep_item(item, true);
  });
}

// The item that now holds the content of `id`, following earlier redos.
Item* follow_redone(Transaction& t, Id id) {
  Item* item = find_item(t.doc->store, id);
  while (item && !item->gc && redone_of(*item).present) {
    // The id's offset inside its item is carried to the copy: clock 7 inside an item at 5, redone
    // at 20, becomes 22.
    uint64_t diff = id.clock - item->id.clock;
    id = redone_of(*item).id;
    id.clock += diff;
    item = item_clean_start(t, id);
  }
  return item;
}

// Re-inserts a deleted item's content beside where it was.
bool redo_item(Transaction& t, Item* item) {
  if (redone_of(*item).present) return false;
  Branch* parent = item->parent;
  if (parent->item && parent->item->deleted) return false;
  Item* left = item->left;
  Item* right = item;
  // A map value's copy goes after the entry's current value with no right neighbour. A list item's
  // copy goes between the deleted item's left and the item itself.
  if (has_parent_sub(*item)) {
    auto it = parent->map.find(item->extra->parent_sub);
    left = it == parent->map.end() ? nullptr : it->second;
    right = nullptr;
  }
  auto* redone = new Item();
  redone->id = {t.doc->client_id, store_state(t.doc->store, t.doc->client_id)};
  redone->len = item->len;
  redone->left = left;
  redone->right = right;
  if (left) redone->origin = some_id(last_id(*left));
  if (right) redone->right_origin = some_id(right->id);
  redone->parent = parent;
  redone->content = content_copy(item->content);
  if (has_parent_sub(*item)) {
    extra_of(*redone).has_parent_sub = true;
    redone->extra->parent_sub = item->extra->parent_sub;
  }
  // Marking the original makes a second redo_item skip it and lets follow_redone reach the copy.
  // keep shields the copy from garbage collection.
  extra_of(*item).redone = some_id(redone->id);
  redone->keep = true;
  integrate_item(t, redone);
  return true;
}

bool pop_step(UndoManager& um, std::vector<StackItem>& stack) {
  Transaction t(*um.doc, um.origin);
  t.local = false;
  bool done = false;
  // Steps are popped until one changes the document; steps that change nothing are dropped.
  while (!stack.empty() && !done) {
    StackItem step = std::move(stack.back());
    stack.pop_back();
    std::vector<Item*> to_delete;
    std::vector<Item*> to_redo;
    for_each_struct_in(t, step.insertions, [&](Item* s) {
      if (s->gc) return;
      if (redone_of(*s).present) s = follow_redone(t, s->id);
      if (s && !s->gc && !s->deleted && is_parent_of(um.scope, s)) to_delete.push_back(s);
    });
    for_each_struct_in(t, step.deletions, [&](Item* s) {
      if (!s->gc && is_parent_of(um.scope, s) &&
          !contains(step.insertions, s->id.client, s->id.clock)) {
        to_redo.push_back(s);
      }
    });
    for (Item* s : to_redo) done = redo_item(t, s) || done;
    for (auto it = to_delete.rbegin(); it != to_delete.rend(); ++it) {
      delete_item(t, *it);
      done = true;
    }
  }
  // Committing here, while undoing or redoing is still set, makes capture file this transaction on
  // the opposite stack.
  commit(t);
  return done;
}

}  // namespace

UndoManager::~UndoManager() {
  if (doc_alive.expired()) return;
  // Removing the hook by origin keeps the document from calling into a freed manager. When the
  // document is gone first, doc_alive has expired and nothing is touched.
  std::erase_if(doc->after_transaction, [&](auto& e) { return e.first == origin; });
}

std::unique_ptr<UndoManager> undo_manager_new(Doc& doc, Branch& scope, UndoOptions options) {
  auto um = std::make_unique<UndoManager>();
  um->doc = &doc;
  um->doc_alive = doc.alive;
  um->scope = &scope;
  um->options = std::move(options);
  // The manager's address makes its origin distinct from other live managers. The raw pointer in
  // the hook stays valid until the destructor removes the hook.
  um->origin = "\x01undo:" + std::to_string(reinterpret_cast<uintptr_t>(um.get()));
  UndoManager* raw = um.get();
  doc.after_transaction.emplace_back(um->origin, [raw](Transaction& t) { capture(*raw, t); });
  return um;
}

bool undo(UndoManager& um) {
  um.undoing = true;
  bool done = pop_step(um, um.undo_stack);
  um.undoing = false;
  return done;
}

bool redo(UndoManager& um) {
  um.redoing = true;
  bool done = pop_step(um, um.redo_stack);
  um.redoing = false;
  return done;
}

void stop_capturing(UndoManager& um) {
  um.last_change = 0;
}

}  // namespace ycrdt
