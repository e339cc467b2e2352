#include "ycrdt/item.hpp"

#include "ycrdt/block_store.hpp"
#include "ycrdt/transaction.hpp"

namespace ycrdt {
namespace {

// The first item of the chain of a map entry: the walk left from its current value passes every
// value the entry ever had, so each step counts as a scan step.
Item* first_of_entry(Transaction& t, const Item* item) {
  auto it = item->parent->map.find(item->extra->parent_sub);
  Item* o = it == item->parent->map.end() ? nullptr : it->second;
  while (o && o->left) {
    o = o->left;
    ++t.scan_steps;
  }
  return o;
}

// The first item that a new item may conflict with, scanning from the left neighbour.
Item* first_conflict_candidate(Transaction& t, Item* item) {
  if (item->left) return item->left->right;
  if (has_parent_sub(*item)) return first_of_entry(t, item);
  return item->parent->start;
}

// Moves item->left to the place the YATA ordering gives among concurrent inserts. The reference
// keeps the items it passed in two sets; here each passed item is numbered in `scan_mark` (1
// for the first), so "passed" is a mark above 0, and "passed since the last item taken as left"
// (the reference's conflicting items) is a mark above that item's. Each step costs a few reads
// and at most one lookup, and the marks are cleared by walking the passed items again.
void resolve_conflicts(Transaction& t, Item* item) {
  Item* left = item->left;
  Item* const first = first_conflict_candidate(t, item);
  if (first == nullptr || first == item->right) return;
  uint32_t passed = 0;
  uint32_t left_mark = 0;  // mark of the last item taken as left; 0 while there is none
  for (Item* o = first; o && o != item->right; o = o->right) {
    o->scan_mark = ++passed;
    if (item->origin == o->origin) {
      if (o->id.client < item->id.client) {
        left = o;
        left_mark = passed;
      } else if (item->right_origin == o->right_origin) {
        break;
      }
    } else if (o->origin.present) {
      const Item* oo = find_item(t.doc->store, o->origin.id);
      if (oo == nullptr || oo->scan_mark == 0) break;
      if (oo->scan_mark <= left_mark) {
        left = o;
        left_mark = passed;
      }
    } else {
      break;
    }
  }
  Item* o = first;
  for (uint32_t i = 0; i < passed; ++i, o = o->right) o->scan_mark = 0;
  t.scan_steps += passed;
  item->left = left;
}

void link_item(Transaction& t, Item* item) {
  Branch* parent = item->parent;
  if (item->left) {
    item->right = item->left->right;
    item->left->right = item;
  } else if (has_parent_sub(*item)) {
    item->right = first_of_entry(t, item);
  } else {
    item->right = parent->start;
    parent->start = item;
  }
  if (item->right) item->right->left = item;
}

}  // namespace

void integrate_item(Transaction& t, Item* item) {
  Branch* parent = item->parent;
  bool must_scan = (!item->left && (!item->right || item->right->left != nullptr)) ||
                   (item->left && item->left->right != item->right);
  if (must_scan) resolve_conflicts(t, item);
  link_item(t, item);
  index_linked(parent->positions, item);
  bool sub = has_parent_sub(*item);
  if (!item->right && sub) {
    auto [entry, made] = parent->map.try_emplace(item->extra->parent_sub, item);
    if (made) {
      ++t.doc->map_keys;
    } else {
      entry->second = item;
    }
    if (item->left) delete_item(t, item->left);
  }
  if (!sub && countable(*item) && !item->deleted) {
    parent->length += item->len;
    parent->text_len += visible_text_len(*item);
  }
  add_struct(t.doc->store, item);
  if (item->content.kind == ContentKind::Deleted) {
    item->deleted = true;
    add_range(t.delete_set, item->id.client, item->id.clock, item->len);
  } else if (item->content.kind == ContentKind::Type) {
    item->content.extra->type->item = item;
  }
  if (!t.local) parent->markers.clear();
  mark_changed(t, parent);
  if ((parent->item && parent->item->deleted) || (sub && item->right)) delete_item(t, item);
}

void delete_item(Transaction& t, Item* first) {
  std::vector<Item*> todo{first};
  while (!todo.empty()) {
    Item* item = todo.back();
    todo.pop_back();
    if (item->deleted || item->gc) continue;
    Branch* parent = item->parent;
    if (countable(*item) && !has_parent_sub(*item)) {
      parent->length -= item->len;
      parent->text_len -= visible_text_len(*item);
    }
    uint64_t visible = visible_text_len(*item);
    item->deleted = true;
    index_resized(parent->positions, item, ~visible + 1);
    add_range(t.delete_set, item->id.client, item->id.clock, item->len);
    if (!t.local) parent->markers.clear();
    mark_changed(t, parent);
    if (item->content.kind == ContentKind::Type) {
      // Deleting a type deletes everything inside it; a stack keeps deep nesting off the call
      // stack.
      Branch* type = item->content.extra->type.get();
      for (Item* child = type->start; child; child = child->right) todo.push_back(child);
      for (auto& [key, entry] : type->map) todo.push_back(entry);
    }
  }
}

void keep_item(Item* item, bool keep) {
  while (item && item->keep != keep) {
    item->keep = keep;
    item = item->parent ? item->parent->item : nullptr;
  }
}

bool is_parent_of(const Branch* type, const Item* item) {
  while (item) {
    if (item->parent == type) return true;
    item = item->parent ? item->parent->item : nullptr;
  }
  return false;
}

}  // namespace ycrdt
