#include "ycrdt/read_bound.hpp"

#include <algorithm>
#include <string_view>

#include "ycrdt/allocation.hpp"
#include "ycrdt/struct_view.hpp"
#include "ycrdt/update_cost.hpp"

namespace ycrdt {
namespace {

// A vector grown by doubling to `count` things of `size` bytes: at most its old block and the
// twice-as-large new one at once, with the blocks' fields and their rounding to pages.
uint64_t grown_bytes(uint64_t count, uint64_t size) {
  if (count == 0) return 0;
  const uint64_t bytes = 3 * count * size;
  return bytes + bytes / 16 + 64;
}

// A string's own storage (up to 15 bytes live inside the string).
uint64_t string_bytes(std::string_view s) {
  return s.size() > 15 ? allocation_bytes(s.size() + 1) : 0;
}

// A node of a std::map or std::set (three links and a colour) holding `value` bytes.
uint64_t tree_node(uint64_t value) {
  return allocation_bytes(32 + value);
}

// A node of an unordered map holding `value` bytes, with its buckets: up to three pointers per
// node while the table grows.
uint64_t hash_node(uint64_t value) {
  return allocation_bytes(8 + value) + 3 * sizeof(void*);
}

// What the lists of the trial run and of integration keep for each struct they handle, the
// update's and the waiting ones: its pointer in its client's list, and in the lists of what
// waits (grown by doubling, both the new list and the one it joins), with the buffer that sorts
// them, and its place on the stack of dependencies.
constexpr uint64_t per_struct_handled = 8 + 2 * 3 * 8 + 8 + 3 * 16;
// What they keep for each client: its lists' nodes and heads, its state and its lowest missing
// clock, in the trial run's and integration's maps.
constexpr uint64_t per_client = 1024;
// What the trial run keeps for each struct it adds up: its record (`CostBound::NewStruct`, room
// made for all at once) and its place among its client's, its link to the struct its origin
// lies in (a node among a held item's children, or a place in a new struct's list), its steps on
// the walks' stacks; and the type integration marks changed.
const uint64_t per_integrated =
    sizeof(CostBound::NewStruct) + 3 * 8 + (hash_node(8 + 48) + tree_node(16)) + 3 * 3 * 8;
// A map entry the trial run numbers, and a root the update makes.
const uint64_t per_entry = 3 * sizeof(CostBound::Entry) + tree_node(32);
const uint64_t per_root = tree_node(16);
// The ids integration keeps of a cut until the transaction ends (a cut inside a surrogate pair
// twice), and what the trial run keeps of a cut of an item the document holds: its clock among
// that item's cuts, with the item's node.
constexpr uint64_t per_cut = 2 * 3 * sizeof(Id);
const uint64_t per_held_cut = hash_node(8 + 48) + tree_node(8);

// What decoding makes of a struct besides its record in its client's list.
uint64_t decoded_bytes(const StructView& s) {
  if (s.kind != StructKind::Item) return 0;
  uint64_t bytes = string_bytes(s.parent_name) + string_bytes(s.parent_sub);
  const ContentView& c = s.content;
  if (c.kind == ContentKind::Deleted) return bytes;
  if (c.kind == ContentKind::String) return bytes + string_bytes(c.text);
  bytes += allocation_bytes(sizeof(ContentExtra)) + string_bytes(c.key) + string_bytes(c.value);
  if (c.kind == ContentKind::Json || c.kind == ContentKind::Any) {
    bytes += elements_heap(c.elements.count, c.elements.bytes.size());
  } else if (c.kind == ContentKind::Type) {
    bytes += allocation_bytes(sizeof(Branch));
  }
  return bytes;
}

// What the pass over an update's bytes counts.
struct UpdateCounts {
  uint64_t decoded = 0;      // the heap the decoded update takes
  uint64_t structs = 0;      // structs kept
  uint64_t clients = 0;      // client sections that keep any
  uint64_t refs = 0;         // origins and right origins, each of which a cut may start at
  uint64_t held_refs = 0;    // those in clocks the document holds
  uint64_t keyed = 0;        // structs naming a map key
  uint64_t rooted = 0;       // structs naming a root type
  uint64_t ranges = 0;       // deleted ranges, of length 0 or more
  uint64_t held_ranges = 0;  // those starting in clocks the document holds
  uint64_t ds_clients = 0;
  bool past = false;  // the pass ended early, what it counted being past the limit
};

// A part of the bound that what has been counted so far comes to, with `kept` structs of the
// section being counted (whose list `decoded` doesn't count yet): what decoding makes, the
// structs' places in the lists, the clients' lists, and the deleted ranges' copies.
uint64_t counted_so_far(const UpdateCounts& n, uint64_t kept) {
  return n.decoded + kept * sizeof(StructRef) + (n.structs + kept) * per_struct_handled +
         n.clients * per_client + n.ranges * 3 * sizeof(DeleteRange);
}

// Counts the origins of an item that a cut may start at, and those the document holds.
template <class Counts>
void count_refs(const Doc& doc, OptId origin, OptId right_origin, Counts& n) {
  for (const OptId& ref : {origin, right_origin}) {
    if (!ref.present) continue;
    ++n.refs;
    n.held_refs += ref.id.clock < store_state(doc.store, ref.id.client);
  }
}

Result<void> count_section(const Doc& doc, Lib0Decoder& d, uint64_t stop_past, UpdateCounts& n) {
  auto head = read_section_head(d);
  if (!head) return velmora::unexpected(head.error());
  uint64_t kept = 0;
  auto walked = walk_section(d, *head, [&](const StructView& s, bool joins) {
    if (joins) return true;
    ++kept;
    n.decoded += decoded_bytes(s);
    if (s.kind == StructKind::Item) {
      count_refs(doc, s.origin, s.right_origin, n);
      n.keyed += s.has_parent_sub;
      n.rooted += s.parent_kind == ParentKind::Root;
    }
    n.past = counted_so_far(n, kept) > stop_past;
    return !n.past;
  });
  if (!walked) return walked;
  // The client's node in the update's map and its list, reserved for exactly those kept.
  n.decoded += tree_node(8 + sizeof(std::vector<StructRef>)) + array_bytes(kept, sizeof(StructRef));
  n.structs += kept;
  n.clients += kept > 0;
  n.past = n.past || counted_so_far(n, 0) > stop_past;
  return {};
}

// Counts what decoding makes of the update and what the trial run goes over, stopping once that
// is past `stop_past`.
Result<UpdateCounts> count_update(const Doc& doc, std::span<const uint8_t> bytes,
                                  uint64_t stop_past) {
  Lib0Decoder d{bytes};
  UpdateCounts n;
  auto sections = read_section_count(d);
  if (!sections) return velmora::unexpected(sections.error());
  for (uint64_t i = 0; i < *sections && !n.past; ++i) {
    if (auto r = count_section(doc, d, stop_past, n); !r) return velmora::unexpected(r.error());
  }
  if (n.past) return n;
  uint64_t held = 0;
  auto walked = walk_delete_set(
      d,
      [&](uint64_t client, uint64_t) {
        ++n.ds_clients;
        held = store_state(doc.store, client);
      },
      [&](uint64_t clock, uint64_t) {
        ++n.ranges;
        n.held_ranges += clock < held;
        n.past = counted_so_far(n, 0) > stop_past;
        return !n.past;
      });
  if (!walked) return velmora::unexpected(walked.error());
  return n;
}

// What the document holds that reading an update goes over again: its waiting structs and
// deletions, and its clients.
struct DocCounts {
  uint64_t waiting = 0;
  uint64_t waiting_clients = 0;
  uint64_t missing = 0;
  uint64_t refs = 0;  // the waiting structs' origins, as `UpdateCounts::refs`
  uint64_t held_refs = 0;
  uint64_t ranges = 0;
  uint64_t ds_clients = 0;
  uint64_t store_clients = 0;
};

DocCounts count_doc(const Doc& doc) {
  DocCounts n;
  for (const auto& [client, refs] : doc.pending) {
    n.waiting += refs.size();
    ++n.waiting_clients;
    for (const StructRef& s : refs) {
      if (s.kind == StructKind::Item) count_refs(doc, s.origin, s.right_origin, n);
    }
  }
  n.missing = doc.pending_missing.size();
  for (const auto& [client, ranges] : doc.pending_ds.clients) n.ranges += ranges.size();
  for (const auto& [client, clocks] : doc.pending_ds.empty_ranges) n.ranges += clocks.size();
  n.ds_clients = doc.pending_ds.clients.size() + doc.pending_ds.empty_ranges.size();
  n.store_clients = doc.store.clients.size();
  return n;
}

}  // namespace

Result<uint64_t> read_heap_bound(const Doc& doc, std::span<const uint8_t> bytes, uint64_t max_work,
                                 uint64_t stop_past) {
  auto counted = count_update(doc, bytes, stop_past);
  if (!counted) return velmora::unexpected(counted.error());
  const UpdateCounts& u = *counted;
  if (u.past) return counted_so_far(u, 0);
  const DocCounts d = count_doc(doc);
  const uint64_t handled = u.structs + d.waiting;
  const uint64_t clients = u.clients + d.waiting_clients + d.missing;
  // Within the work limit: each struct added up takes a lookup and a link, each cut its own.
  const uint64_t integrated = most_integrated(handled, max_work);
  const uint64_t most_cuts = max_work / cut_work + 1;
  const uint64_t cuts = std::min(u.refs + d.refs + 2 * u.ranges, most_cuts);
  const uint64_t held_cuts = std::min(u.held_refs + d.held_refs + 2 * u.held_ranges, most_cuts);
  const uint64_t ranges = u.ranges + d.ranges;
  const uint64_t ds_clients = u.ds_clients + d.ds_clients;
  uint64_t taken = u.decoded;
  // The decoded deletions, and twice more while integration merges the waiting ones in and
  // keeps what still waits.
  taken += 3 * (grown_bytes(ranges, sizeof(DeleteRange)) + ds_clients * 4 * tree_node(32));
  taken += handled * per_struct_handled + clients * per_client;
  taken += integrated * per_integrated + cuts * per_cut + held_cuts * per_held_cut;
  // Map entries that the update's structs or the document's keys name, and roots it may make.
  taken += std::min(integrated, u.keyed + doc.map_keys) * per_entry;
  taken += std::min(integrated, u.rooted) * per_root;
  // The transaction keeps the document's state vector.
  taken += d.store_clients * tree_node(16);
  return taken;
}

}  // namespace ycrdt
