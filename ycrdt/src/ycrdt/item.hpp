#pragma once
// Items (inserted content with their origins), garbage-collected ranges and shared types.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ycrdt/content.hpp"
#include "ycrdt/id.hpp"
#include "ycrdt/position_index.hpp"

namespace ycrdt {

struct Item;
struct Transaction;

/// A cached text position: the visible UTF-8 offset at which `item` starts.
struct SearchMarker {
  Item* item = nullptr;
  uint64_t index = 0;
  uint64_t used = 0;
};

/// Hashes map keys, so that a key can be looked up from a view without a string made of it.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

/// Called after a transaction that changed the text; the second argument is the branch.
using BranchObserver = std::function<void(Transaction&, struct Branch&)>;

/// A shared type: a root of the document or a type nested inside an item.
struct Branch {
  Item* start = nullptr;  // first item of the sequence
  // Newest item per key (map-like types).
  std::unordered_map<std::string, Item*, KeyHash, std::equal_to<>> map;
  uint64_t length = 0;    // countable units, as the reference counts
  uint64_t text_len = 0;  // UTF-8 bytes of the visible text
  Item* item = nullptr;   // the item holding a nested type; null for roots
  std::string name;       // the root's name
  TypeRef type_ref = TypeRef::Text;
  PositionIndex positions;            // visible offsets of the list's items
  std::vector<SearchMarker> markers;  // valid only for changes made by the text API
  uint64_t marker_uses = 0;
  std::vector<std::pair<std::string, BranchObserver>> observers;
  // Debug builds check the lengths above against the items; see `check_lengths`.
  uint64_t commits_since_check = 0;
  uint64_t items_at_check = 0;
};

/// Item fields that few items need.
struct ItemExtra {
  std::string parent_sub;
  bool has_parent_sub = false;
  OptId redone;  // the item that re-inserted this one's content (undo and redo)
};

/// A struct of the store: an item with content, or (gc) a collected range without content.
struct Item {
  Id id;
  uint64_t len = 0;
  Item* left = nullptr;
  Item* right = nullptr;
  OptId origin;
  OptId right_origin;
  Branch* parent = nullptr;
  Content content;
  std::unique_ptr<ItemExtra> extra;
  PositionBlock* block = nullptr;  // in the parent's position index; null outside its list
  bool deleted = false;
  bool keep = false;
  bool gc = false;
  /// Scratch of the conflict scan and of an update's cost bound: 1 + the item's place among the
  /// items passed so far, 0 outside a scan (it fills padding, so items don't grow).
  uint32_t scan_mark = 0;
};

/// The id of the item's last unit.
inline Id last_id(const Item& item) {
  return {item.id.client, item.id.clock + item.len - 1};
}
/// UTF-8 bytes the item adds to the visible text (0 when deleted or not text).
inline uint64_t visible_text_len(const Item& item) {
  return !item.deleted && item.content.kind == ContentKind::String
             ? content_text(item.content).size()
             : 0;
}
/// True when the item is a map entry (it has a parent key).
inline bool has_parent_sub(const Item& item) {
  return item.extra && item.extra->has_parent_sub;
}
/// The item's redone id, absent when never redone.
inline OptId redone_of(const Item& item) {
  return item.extra ? item.extra->redone : OptId{};
}
/// The item's extra fields, made on first use.
ItemExtra& extra_of(Item& item);
/// True when the item counts towards its parent's length.
inline bool countable(const Item& item) {
  return !item.gc && content_countable(item.content.kind);
}

}  // namespace ycrdt

namespace ycrdt {

/// Links an item whose left, right and parent are resolved into its parent's sequence at the
/// place the YATA rules give concurrent inserts, and adds it to the store.
void integrate_item(Transaction& t, Item* item);
/// Marks an item deleted, records it in the transaction's delete set and deletes nested types.
void delete_item(Transaction& t, Item* item);
/// Sets or clears `keep` on the item and on the items holding its enclosing types.
void keep_item(Item* item, bool keep);
/// True when the item lies inside the type, at any depth.
bool is_parent_of(const Branch* type, const Item* item);

}  // namespace ycrdt
