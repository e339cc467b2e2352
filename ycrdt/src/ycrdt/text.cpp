#include "ycrdt/text.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "base/utf8.hpp"
#include "ycrdt/block_store.hpp"
#include "ycrdt/transaction.hpp"

namespace ycrdt {
namespace {

// Enough cached positions for a few cursors without making their upkeep costly.
constexpr size_t max_markers = 32;
// Bytes from a cached position within which walking the items beats the position index.
constexpr uint64_t marker_reach = 256;
// UTF-8 bytes of a character outside the Basic Multilingual Plane (a UTF-16 surrogate pair).
constexpr uint64_t pair_bytes = 4;

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

uint64_t distance(uint64_t a, uint64_t b) {
  return a > b ? a - b : b - a;
}

SearchMarker* nearest_marker(Branch& b, uint64_t index) {
  SearchMarker* best = nullptr;
  for (auto& m : b.markers) {
    if (!best || distance(m.index, index) < distance(best->index, index)) best = &m;
  }
  return best;
}

void remember_position(Branch& b, SearchMarker* used, Item* item, uint64_t index) {
  ++b.marker_uses;
  if (used && distance(used->index, index) < std::max<uint64_t>(b.text_len / max_markers, 64)) {
    *used = {item, index, b.marker_uses};
    return;
  }
  if (b.markers.size() < max_markers) {
    b.markers.push_back({item, index, b.marker_uses});
    return;
  }
  auto oldest = std::min_element(b.markers.begin(), b.markers.end(),
                                 [](auto& x, auto& y) { return x.used < y.used; });
  *oldest = {item, index, b.marker_uses};
}

// The visible text item holding byte `index` (below the text length) and the offset where it
// starts: walked from a cached position close by, or else looked up in the position index.
std::pair<Item*, uint64_t> find_visible(Branch& b, uint64_t index) {
  SearchMarker* m = nearest_marker(b, index);
  if (!m || distance(m->index, index) > marker_reach) {
    auto [p, at] = index_find(b.positions, index);
    remember_position(b, m, p, at);
    return {p, at};
  }
  Item* p = m->item;
  uint64_t at = m->index;
  while (at > index) {
    p = p->left;
    at -= visible_text_len(*p);
  }
  while (true) {
    if (!p) invariant_failed("text position beyond the items");
    uint64_t len = visible_text_len(*p);
    if (len > 0 && index < at + len) break;
    at += len;
    p = p->right;
  }
  remember_position(b, m, p, at);
  return {p, at};
}

// Cuts a text item `bytes` bytes into its text and returns the right part.
Item* split_text_item(Transaction& t, Item* item, uint64_t bytes) {
  auto& items = t.doc->store.clients[item->id.client];
  size_t index = find_index(items, item->id.clock);
  uint64_t units = content_units_in_prefix(item->content, bytes);
  return split_item(t, items, index, units);
}

void shift_markers_for_insert(Branch& b, uint64_t index, uint64_t len) {
  std::erase_if(b.markers, [&](const SearchMarker& m) { return m.index == index; });
  for (auto& m : b.markers) {
    if (m.index > index) m.index += len;
  }
}

void shift_markers_for_remove(Branch& b, uint64_t index, uint64_t len) {
  for (auto& m : b.markers) {
    if (m.index >= index + len) {
      m.index -= len;
    } else if (m.index > index) {
      m.index = index;
    }
  }
}

void push_op(std::vector<DeltaOp>& ops, DeltaKind kind, uint64_t len, std::string_view s) {
  if (!ops.empty() && ops.back().kind == kind) {
    ops.back().len += len;
    if (kind == DeltaKind::Insert) ops.back().text += s;
    return;
  }
  ops.push_back({kind, len, kind == DeltaKind::Insert ? std::string(s) : std::string()});
}

// What one item of a run adds to the delta: a changed item's insert, delete or replaced
// surrogate halves, and the visible part a cut left as it was.
void delta_of_item(std::vector<DeltaOp>& ops, const Transaction& t, const Item* p) {
  if (p->gc || p->content.kind != ContentKind::String) return;
  std::string_view s = content_text(p->content);
  if (inserted_here(t, p->id)) {
    if (!p->deleted) push_op(ops, DeltaKind::Insert, s.size(), s);
    return;
  }
  // A surrogate pair cut in this transaction: its four bytes count towards the left half,
  // and each half now shows U+FFFD.
  bool right_half = pair_cut_at(t, p->id);
  bool left_half = pair_cut_at(t, {p->id.client, p->id.clock + p->len});
  uint64_t head = right_half ? replacement_char.size() : 0;
  uint64_t tail = left_half ? replacement_char.size() : 0;
  if (head + tail > s.size()) invariant_failed("surrogate pair cut outside its item");
  uint64_t kept = s.size() - head - tail;
  if (p->deleted) {
    uint64_t before = kept + (left_half ? pair_bytes : 0);
    if (before > 0 && contains(t.delete_set, p->id.client, p->id.clock)) {
      push_op(ops, DeltaKind::Delete, before, {});
    }
    return;
  }
  if (right_half) push_op(ops, DeltaKind::Insert, head, replacement_char);
  if (kept > 0) push_op(ops, DeltaKind::Retain, kept, {});
  if (left_half) {
    push_op(ops, DeltaKind::Delete, pair_bytes, {});
    push_op(ops, DeltaKind::Insert, tail, replacement_char);
  }
}

// Adds the store's structs holding clocks [from, to) of a client, when they are items of the
// text's list.
void add_items_in(std::unordered_set<const Item*>& out, const std::vector<Item*>& items,
                  const Branch& b, uint64_t from, uint64_t to) {
  if (items.empty() || from >= to) return;
  const Item* last = items.back();
  if (from >= last->id.clock + last->len) return;
  for (size_t i = find_index(items, from); i < items.size() && items[i]->id.clock < to; ++i) {
    const Item* p = items[i];
    if (!p->gc && p->parent == &b && p->block) out.insert(p);
  }
}

// The items of the text's list that the transaction inserted, deleted or cut inside a
// surrogate pair.
std::unordered_set<const Item*> changed_items(const Transaction& t, const Branch& b) {
  std::unordered_set<const Item*> out;
  const BlockStore& store = t.doc->store;
  for (const auto& [client, items] : store.clients) {
    add_items_in(out, items, b, state_of(t.before_state, client), UINT64_MAX);
  }
  for (const auto& [client, ranges] : t.delete_set.clients) {
    auto it = store.clients.find(client);
    if (it == store.clients.end()) continue;
    for (const auto& r : ranges) add_items_in(out, it->second, b, r.clock, r.clock + r.len);
  }
  for (const Id& id : t.pair_cuts) {
    auto it = store.clients.find(id.client);
    if (it == store.clients.end()) continue;
    add_items_in(out, it->second, b, id.clock > 0 ? id.clock - 1 : 0, id.clock + 1);
  }
  return out;
}

}  // namespace

Text get_text(Doc& doc, const std::string& name) {
  Branch& b = get_or_insert_root(doc, name);
  return {&doc, &b};
}

Result<void> text_insert(Transaction& t, Text text, uint64_t index, std::string_view s) {
  Branch& b = *text.branch;
  if (index > b.text_len) return velmora::unexpected(Error::IndexOutOfRange);
  if (!velmora::is_valid_utf8(s)) return velmora::unexpected(Error::InvalidUtf8);
  if (s.empty()) return {};
  Item* left = nullptr;
  Item* right = b.start;
  if (index > 0) {
    auto [p, at] = find_visible(b, index - 1);
    uint64_t offset = index - at;
    std::string_view held = content_text(p->content);
    if (offset < held.size()) {
      if (is_continuation(held[offset])) {
        return velmora::unexpected(Error::NotCharBoundary);
      }
      split_text_item(t, p, offset);
    }
    left = p;
    right = p->right;
  }
  // Like the reference, place the insert after deleted items that follow the position.
  while (right && right->deleted) {
    left = right;
    right = right->right;
  }
  auto* item = new Item();
  item->id = {t.doc->client_id, store_state(t.doc->store, t.doc->client_id)};
  item->len = utf16_len(s);
  item->left = left;
  item->right = right;
  if (left) item->origin = some_id(last_id(*left));
  if (right) item->right_origin = some_id(right->id);
  item->parent = &b;
  item->content.kind = ContentKind::String;
  item->content.text = std::string(s);
  integrate_item(t, item);
  shift_markers_for_insert(b, index, s.size());
  return {};
}

Result<void> text_remove(Transaction& t, Text text, uint64_t index, uint64_t len) {
  Branch& b = *text.branch;
  if (index > b.text_len || len > b.text_len - index) {
    return velmora::unexpected(Error::IndexOutOfRange);
  }
  if (len == 0) return {};
  auto [p, at] = find_visible(b, index);
  uint64_t offset = index - at;
  if (is_continuation(content_text(p->content)[offset]))
    return velmora::unexpected(Error::NotCharBoundary);
  if (index + len < b.text_len) {
    auto [q, q_at] = find_visible(b, index + len);
    if (is_continuation(content_text(q->content)[index + len - q_at])) {
      return velmora::unexpected(Error::NotCharBoundary);
    }
  }
  if (offset > 0) p = split_text_item(t, p, offset);
  uint64_t left_to_remove = len;
  while (left_to_remove > 0) {
    if (!p) invariant_failed("text removal beyond the items");
    uint64_t visible = visible_text_len(*p);
    if (visible > 0) {
      if (left_to_remove < visible) split_text_item(t, p, left_to_remove);
      left_to_remove -= std::min(visible, left_to_remove);
      delete_item(t, p);
    }
    p = p->right;
  }
  shift_markers_for_remove(b, index, len);
  return {};
}

std::string text_string(const Text& text) {
  std::string out;
  out.reserve(text.branch->text_len);
  for (const Item* p = text.branch->start; p; p = p->right) {
    if (visible_text_len(*p) > 0) out += content_text(p->content);
  }
  return out;
}

uint64_t text_len(const Text& text) {
  return text.branch->text_len;
}

bool text_equals(const Text& text, std::string_view s) {
  size_t at = 0;
  for (const Item* p = text.branch->start; p; p = p->right) {
    if (visible_text_len(*p) == 0) continue;
    std::string_view part = content_text(p->content);
    if (s.substr(at, part.size()) != part) return false;
    at += part.size();
  }
  return at == s.size();
}

std::vector<DeltaOp> text_delta(const Transaction& t, const Text& text) {
  const Branch& b = *text.branch;
  std::unordered_set<const Item*> changed = changed_items(t, b);
  std::vector<std::pair<uint64_t, const Item*>> seeds;
  seeds.reserve(changed.size());
  for (const Item* p : changed) seeds.emplace_back(index_offset(b.positions, p), p);
  // Items at one offset may come in any order: a run starts from its leftmost item whichever
  // of its items is met first.
  std::sort(seeds.begin(), seeds.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  // The changes come in runs: the changed items and the invisible ones around them, between
  // visible items the transaction left alone. Each run is walked in list order; what lies between
  // runs is retained. A run's items are taken out of `changed` as it is walked.
  std::vector<DeltaOp> ops;
  uint64_t reached = 0;  // visible offset, after the transaction, where the last run ended
  for (const auto& [offset, seed] : seeds) {
    if (!changed.contains(seed)) continue;
    const Item* first = seed;
    uint64_t at = offset;
    while (first->left && (changed.contains(first->left) || visible_text_len(*first->left) == 0)) {
      first = first->left;
      at -= visible_text_len(*first);
    }
    if (at > reached) push_op(ops, DeltaKind::Retain, at - reached, {});
    reached = at;
    for (const Item* p = first; p && (changed.erase(p) > 0 || visible_text_len(*p) == 0);
         p = p->right) {
      reached += visible_text_len(*p);
      delta_of_item(ops, t, p);
    }
  }
  if (!ops.empty() && ops.back().kind == DeltaKind::Retain) ops.pop_back();
  return ops;
}

void observe_text(Text text, const std::string& key, BranchObserver fn) {
  unobserve_text(text, key);
  text.branch->observers.emplace_back(key, std::move(fn));
}

void unobserve_text(Text text, const std::string& key) {
  std::erase_if(text.branch->observers, [&](auto& e) { return e.first == key; });
}

}  // namespace ycrdt
