#include "ycrdt/update_cost.hpp"

#include <algorithm>
#include <optional>

#include "ycrdt/block_store.hpp"
#include "ycrdt/heap.hpp"

namespace ycrdt {
namespace {

// A cut also moves the struct pointers after it in its client's list, and copies or reads the
// bytes of a string piece (into memory just mapped) at about 64 a unit.
constexpr uint64_t pointers_per_work = 64;
constexpr uint64_t copied_bytes_per_work = 64;

// Bytes the whole-state encoding grows by: a piece more (a struct's info byte, two ids and a
// length), a deleted range (its clock and length, in the delete set or the waiting one, with
// its client's id and count), and a client more (its count, id and first clock).
constexpr uint64_t piece_bytes = 64;
constexpr uint64_t range_bytes = 48;
constexpr uint64_t client_bytes = 32;
// Heap a deleted range or a client's list of them may take while it waits (twice its size, as
// its list grows by doubling).
constexpr uint64_t range_heap_bytes = 2 * sizeof(DeleteRange) + 64;

// Where an id lies: in an item the document holds, or in a struct the update adds (its number
// in `CostBound::news`, which grows, so no pointer into it is kept).
struct Place {
  Item* held = nullptr;
  std::optional<size_t> added;
};

Place locate(CostBound& b, Id id) {
  if (id.clock < store_state(b.doc->store, id.client))
    return {find_item(b.doc->store, id), std::nullopt};
  auto found = b.news_by_client.find(id.client);
  if (found == b.news_by_client.end()) return {};
  const auto& list = found->second;
  auto after = std::upper_bound(list.begin(), list.end(), id.clock,
                                [&](uint64_t clock, size_t i) { return clock < b.news[i].clock; });
  if (after == list.begin()) return {};
  size_t i = *std::prev(after);
  if (id.clock >= b.news[i].clock + b.news[i].len) return {};
  return {nullptr, i};
}

Result<void> charge(CostBound& b, uint64_t work, uint64_t growth = 0, uint64_t memory = 0) {
  b.cost.work += work;
  b.cost.growth += growth;
  b.cost.memory += memory;
  if (b.cost.work > b.limits.max_work) return velmora::unexpected(Error::TooCostly);
  if (b.cost.growth > b.limits.max_growth) return velmora::unexpected(Error::TooLarge);
  return {};
}

Result<void> charge_scan(CostBound& b, uint64_t items) {
  b.cost.scans += items;
  return charge(b, items);
}

bool known_client(const CostBound& b, uint64_t client) {
  return store_state(b.doc->store, client) > 0 || b.news_by_client.contains(client);
}

uint64_t client_structs(const CostBound& b, uint64_t client) {
  uint64_t count = 0;
  if (auto it = b.doc->store.clients.find(client); it != b.doc->store.clients.end()) {
    count += it->second.size();
  }
  if (auto it = b.news_by_client.find(client); it != b.news_by_client.end()) {
    count += it->second.size();
  }
  return count;
}

// Bytes a cut of a string piece of `text_bytes` may copy or read whole: a text not known to be
// ASCII gives both sides bytes of their own when the cut falls inside a surrogate pair, and a
// long string is read whole when its first cut shares it between the pieces. `held` is the item
// when the document holds it; the update's own structs are not known.
uint64_t cut_copy_bytes(const Item* held, uint64_t text_bytes) {
  if (!held) return text_bytes;
  const Content& c = held->content;
  if (c.kind != ContentKind::String) return 0;
  if (c.extra && c.extra->shared_text.buffer && c.extra->shared_text.buffer->ascii) return 0;
  return text_bytes;
}

// A cut of the struct holding `id` so that a piece starts at it (or, with `at_end`, ends at
// it), unless one already does. Collected ranges are never cut.
Result<void> bound_cut(CostBound& b, Id id, bool at_end) {
  Place p = locate(b, id);
  uint64_t start = 0;
  uint64_t len = 0;
  uint64_t text_bytes = 0;
  if (p.held && !p.held->gc) {
    start = p.held->id.clock;
    len = p.held->len;
    text_bytes = content_text(p.held->content).size();
  } else if (p.added && !b.news[*p.added].gc) {
    start = b.news[*p.added].clock;
    len = b.news[*p.added].len;
    text_bytes = 3 * len;  // UTF-8 bytes per UTF-16 unit, at most
  } else {
    return {};
  }
  if (at_end ? id.clock + 1 == start + len : id.clock == start) return {};
  // Each cut may copy what is left of the piece; what the copies keep adds up to the text at
  // most, counted at its first cut.
  bool first = false;
  if (p.held) {
    auto& at = b.cuts[p.held];
    first = at.empty();
    at.insert(at_end ? id.clock + 1 : id.clock);
  } else {
    first = b.news[*p.added].cuts++ == 0;
  }
  const uint64_t copied = cut_copy_bytes(p.held, text_bytes);
  return charge(
      b,
      cut_work + client_structs(b, id.client) / pointers_per_work + copied / copied_bytes_per_work,
      piece_bytes, cut_heap_bound(text_bytes, first ? copied : 0));
}

// The new structs `first` and what descends from them through their origins, each with the
// pieces that cuts leave of it, as scan steps.
template <class Indexes>
Result<void> charge_subtrees(CostBound& b, const Indexes& first) {
  b.stack.clear();
  for (size_t i : first) b.stack.push_back(i);
  while (!b.stack.empty()) {
    size_t i = b.stack.back();
    b.stack.pop_back();
    if (auto r = charge_scan(b, 1 + b.news[i].cuts); !r) return r;
    const auto& below = b.news[i].children;
    b.stack.insert(b.stack.end(), below.begin(), below.end());
  }
  return {};
}

// Held item `item`'s clocks `from` to `to`, as far as a scan may pass them: the pieces that
// cuts leave of them, and the new structs whose origin lies there with what descends from them.
Result<void> charge_held(CostBound& b, const Item* item, uint64_t from, uint64_t to) {
  uint64_t pieces = 1;
  if (auto cuts = b.cuts.find(item); cuts != b.cuts.end()) {
    for (auto c = cuts->second.upper_bound(from); c != cuts->second.end() && *c <= to; ++c) {
      ++pieces;
    }
  }
  if (auto r = charge_scan(b, pieces); !r) return r;
  auto children = b.held_children.find(item);
  if (children == b.held_children.end()) return {};
  std::vector<size_t> first;
  for (auto c = children->second.lower_bound(from); c != children->second.end() && c->first <= to;
       ++c) {
    first.push_back(c->second);
  }
  return charge_subtrees(b, first);
}

uint64_t last_clock(const Item* item) {
  return item->id.clock + item->len - 1;
}

// The type a struct without an origin goes into, when the document holds it: the type it
// names, or its right neighbour's.
Branch* type_without_origin(CostBound& b, const StructRef& s) {
  if (s.parent_kind == ParentKind::Root) {
    auto it = b.doc->roots.find(s.parent_name);
    return it == b.doc->roots.end() ? nullptr : it->second.get();
  }
  if (s.parent_kind == ParentKind::Id) {
    Place p = locate(b, s.parent_id);
    if (!p.held || p.held->gc || p.held->content.kind != ContentKind::Type) return nullptr;
    return p.held->content.extra->type.get();
  }
  if (!s.right_origin.present) return nullptr;
  Place p = locate(b, s.right_origin.id);
  if (p.held) return p.held->gc ? nullptr : p.held->parent;
  return p.added ? b.news[*p.added].parent : nullptr;
}

// The number of the map entry of `type` under `key`, made on first use.
uint32_t entry_number(CostBound& b, Branch* type, std::string_view key) {
  auto [it, made] = b.entry_numbers.try_emplace({type, key}, 0);
  if (made) {
    b.entries.push_back({type, key, 0});
    it->second = static_cast<uint32_t>(b.entries.size());
  }
  return it->second;
}

// The map entry of the struct holding `id`, 0 when it isn't a map entry's value.
uint32_t entry_at(CostBound& b, Id id) {
  Place p = locate(b, id);
  if (p.held) {
    if (p.held->gc || !has_parent_sub(*p.held)) return 0;
    return entry_number(b, p.held->parent, p.held->extra->parent_sub);
  }
  return p.added ? b.news[*p.added].entry : 0;
}

// The map entry whose values a struct joins, as integration finds it: its origin's, else the key
// it names, else its right origin's; 0 for a struct of a type's list.
uint32_t entry_of(CostBound& b, const StructRef& s, OptId origin) {
  if (origin.present) return entry_at(b, origin.id);
  if (s.has_parent_sub) return entry_number(b, type_without_origin(b, s), s.parent_sub);
  if (s.right_origin.present) return entry_at(b, s.right_origin.id);
  return 0;
}

// The scan's start and stop among the held items.
struct Walk {
  Item* first = nullptr;     // the first held item after the left neighbour
  Item* at = nullptr;        // the held item the origin lies in
  bool rest_of_at = false;   // the origin lies inside `at`: its part after the origin comes first
  Item* stop = nullptr;      // the held item the right origin lies in
  bool stop_inside = false;  // the right origin lies inside `stop`: its part before it is passed
};

// Whether the scan, having passed the held items marked so far, passes held item `o`.
bool passes(CostBound& b, const Walk& w, const StructRef& s, OptId origin, const Item* o) {
  if (o->origin == origin) {
    return o->id.client < s.id.client || !(o->right_origin == s.right_origin);
  }
  if (!o->origin.present) return false;
  const Item* oo = find_item(b.doc->store, o->origin.id);
  if (oo == nullptr) return false;
  if (oo == w.at) return w.rest_of_at && o->origin.id.clock > origin.id.clock;
  return oo->scan_mark != 0;
}

// Walks the held items the scan may pass from `w.first` on, marking them; gives how many were
// marked (the first ones from `w.first`), or an error once a limit is passed (marks cleared).
Result<uint32_t> walk_held(CostBound& b, const Walk& w, const StructRef& s, OptId origin) {
  uint32_t marked = 0;
  Result<void> r;
  for (Item* o = w.first; o && !(o == w.stop && !w.stop_inside); o = o->right) {
    const uint64_t to = o == w.stop ? s.right_origin.id.clock - 1 : last_clock(o);
    r = charge_held(b, o, o->id.clock, to);
    if (!r || o == w.stop || !passes(b, w, s, origin, o)) break;
    o->scan_mark = 1;
    ++marked;
  }
  Item* o = w.first;
  for (uint32_t i = 0; i < marked; ++i, o = o->right) o->scan_mark = 0;
  if (!r) return velmora::unexpected(r.error());
  return marked;
}

// The walk from a map entry's current value to its first, which integration makes up to twice
// for a value without an origin: past the values the document holds (the first of which starts
// `w`) and the new structs that joined the entry before.
Result<void> bound_entry_walk(CostBound& b, uint32_t entry, Walk& w) {
  const CostBound::Entry& e = b.entries[entry - 1];
  uint64_t held = 0;
  if (e.type) {
    auto value = e.type->map.find(e.key);
    for (Item* o = value == e.type->map.end() ? nullptr : value->second; o; o = o->left) {
      w.first = o;
      ++held;
    }
  }
  return charge_scan(b, 2 * (held + e.news));
}

// Bounds the conflict scan of a struct that integration links with the effective `origin`, as a
// value of map entry `entry` (0 for none).
Result<void> bound_scan(CostBound& b, const StructRef& s, OptId origin, uint32_t entry) {
  Walk w;
  if (s.right_origin.present) {
    Place r = locate(b, s.right_origin.id);
    // A collected neighbour makes the struct a collected range, without a scan.
    if (r.held && r.held->gc) return {};
    w.stop = r.held;
    w.stop_inside = r.held && s.right_origin.id.clock != r.held->id.clock;
  }
  // The item the scan stops at.
  if (auto r = charge_scan(b, 1); !r) return r;
  if (origin.present) {
    Place p = locate(b, origin.id);
    // After a new struct, only the rest of it and new structs descending from it come before
    // a held item, which ends the scan.
    if (!p.held) {
      if (!p.added) return {};
      const CostBound::NewStruct& at = b.news[*p.added];
      if (auto r = charge_scan(b, 1 + at.cuts); !r) return r;
      return charge_subtrees(b, at.children);
    }
    if (p.held->gc) return {};
    w.at = p.held;
    w.rest_of_at = origin.id.clock != last_clock(w.at);
    w.first = w.at->right;
    // The origin's item is passed from the origin on, up to the right origin when that lies in
    // it too; new structs hanging off its clocks before the origin would end the scan.
    uint64_t to = origin.id.clock;
    if (w.rest_of_at) {
      to = w.stop == w.at && s.right_origin.id.clock > origin.id.clock ? s.right_origin.id.clock - 1
                                                                       : last_clock(w.at);
    }
    if (auto r = charge_held(b, w.at, origin.id.clock, to); !r) return r;
    if (w.rest_of_at) {
      // The rest of the origin's item is the scan's first item, with the origin as its own.
      bool passed = w.at->id.client < s.id.client || !(w.at->right_origin == s.right_origin);
      if (w.stop == w.at || !passed) return {};
    }
  } else {
    if (auto r = charge_subtrees(b, b.start_children); !r) return r;
    if (entry != 0) {
      if (auto r = bound_entry_walk(b, entry, w); !r) return r;
    } else if (Branch* type = type_without_origin(b, s)) {
      w.first = type->start;
    }
  }
  auto walked = walk_held(b, w, s, origin);
  if (!walked) return velmora::unexpected(walked.error());
  return {};
}

// The type the struct goes into when the document holds it, found as integration finds it.
Branch* type_of(CostBound& b, const StructRef& s, OptId origin) {
  if (!origin.present) return type_without_origin(b, s);
  Place p = locate(b, origin.id);
  if (p.held) return p.held->gc ? nullptr : p.held->parent;
  return p.added ? b.news[*p.added].parent : nullptr;
}

uint64_t encoded_bytes(const StructRef& s, uint64_t offset) {
  Lib0Encoder counter = size_counter();
  write_struct_ref(counter, s, offset);
  return counter.counted;
}

}  // namespace

Result<void> bound_neighbours(CostBound& b, const StructRef& s) {
  if (s.kind == StructKind::Item) {
    if (s.origin.present) {
      if (auto r = bound_cut(b, s.origin.id, true); !r) return r;
    }
    if (s.right_origin.present) {
      if (auto r = bound_cut(b, s.right_origin.id, false); !r) return r;
    }
  }
  return charge(b, lookup_work);
}

Result<void> bound_integration(CostBound& b, const StructRef& s, uint64_t offset) {
  if (s.len == 0) return {};
  // The part the document lacks continues the part it holds.
  OptId origin = offset > 0 ? some_id({s.id.client, s.id.clock + offset - 1}) : s.origin;
  // Its encoding, and a deleted range: it may be deleted content or a collected range itself,
  // or replace a map entry, which deletes the entry's item.
  const uint64_t encoded = encoded_bytes(s, offset);
  uint64_t bytes = encoded + range_bytes;
  if (!known_client(b, s.id.client)) bytes += client_bytes;
  if (auto r = charge(b, link_work, bytes, struct_heap_bound(s, encoded)); !r) return r;
  // A struct that names a root the document lacks makes it, unless it continues its first part.
  if (s.kind == StructKind::Item && offset == 0 && s.parent_kind == ParentKind::Root &&
      !b.doc->roots.contains(s.parent_name) && b.new_roots.insert(s.parent_name).second) {
    if (auto r = charge(b, 0, 0, root_heap_bound(s.parent_name)); !r) return r;
  }
  CostBound::NewStruct added{s.id.clock + offset, s.len - offset, nullptr, true, 0, 0, {}};
  Place below;
  if (s.kind == StructKind::Item) {
    added.entry = entry_of(b, s, origin);
    if (auto r = bound_scan(b, s, origin, added.entry); !r) return r;
    added.parent = type_of(b, s, origin);
    added.gc = false;
    if (origin.present) below = locate(b, origin.id);
    // A struct right after its client's held item is merged into it.
    if (below.held && !below.held->gc && origin.id.client == s.id.client &&
        origin.id.clock + 1 == s.id.clock + offset) {
      if (auto r = charge(b, 0, 0, continuation_heap_bound(*below.held)); !r) return r;
    }
  }
  const size_t index = b.news.size();
  // A collected range is never in a type's list, so no scan passes it.
  if (!added.gc) {
    if (below.held) {
      b.held_children[below.held].emplace(origin.id.clock, index);
    } else if (below.added) {
      b.news[*below.added].children.push_back(index);
    } else {
      b.start_children.push_back(index);
    }
  }
  if (!added.gc && added.entry != 0) ++b.entries[added.entry - 1].news;
  b.news.push_back(std::move(added));
  b.news_by_client[s.id.client].push_back(index);
  return {};
}

Result<void> bound_waiting(CostBound& b, const StructRef& s) {
  // A gap waits too, kept among the structs after the one that waits first.
  const uint64_t encoded = encoded_bytes(s, 0);
  return charge(b, 0, encoded + client_bytes, struct_heap_bound(s, encoded));
}

Result<void> bound_deletions(CostBound& b, const DeleteSet& ds) {
  for (const auto& [client, ranges] : ds.clients) {
    if (auto r = charge(b, 0, client_bytes, range_heap_bytes); !r) return r;
    const uint64_t state = store_state(b.doc->store, client);
    // Ranges past the held clocks reach the update's new structs (or wait): each of those is
    // visited at most once per client, and each range cuts at most twice.
    uint64_t added = 0;
    if (auto it = b.news_by_client.find(client); it != b.news_by_client.end()) {
      added = it->second.size();
    }
    if (auto r = charge(b, added); !r) return r;
    for (const DeleteRange& range : ranges) {
      if (range.len == 0) continue;
      const uint64_t end = range.clock + range.len;
      if (auto r = charge(b, lookup_work, range_bytes, range_heap_bytes); !r) return r;
      if (end > state) {
        if (auto r = charge(b, 2 * cut_work, 2 * piece_bytes); !r) return r;
      }
      if (range.clock >= state) continue;
      const auto& items = b.doc->store.clients.at(client);
      const uint64_t last = std::min(end, state) - 1;
      if (auto r = charge(b, find_index(items, last) - find_index(items, range.clock) + 1); !r) {
        return r;
      }
      if (auto r = bound_cut(b, {client, range.clock}, false); !r) return r;
      if (end < state) {
        if (auto r = bound_cut(b, {client, end}, false); !r) return r;
      }
    }
  }
  for (const auto& [client, clocks] : ds.empty_ranges) {
    for (uint64_t clock : clocks) {
      if (auto r = charge(b, lookup_work, range_bytes, range_heap_bytes); !r) return r;
      if (auto r = bound_cut(b, {client, clock}, false); !r) return r;
    }
  }
  return {};
}

}  // namespace ycrdt
