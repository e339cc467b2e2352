#include "ycrdt/update_split.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "ycrdt/item.hpp"
#include "ycrdt/update.hpp"

namespace ycrdt {
namespace {

// What a piece writes beside its structs and ranges, each counted at its largest (a varuint
// takes at most 10 bytes): the client count and the delete set's client count; a client's
// struct count, id and first clock; a gap's skip (info byte and length); a deleting client's id
// and range count; one range's clock and length.
constexpr size_t piece_counts = 20;
constexpr size_t client_header = 30;
constexpr size_t gap_bytes = 11;
constexpr size_t deleting_client_header = 20;
constexpr size_t range_bytes = 20;

size_t var_uint_size(uint64_t v) {
  size_t n = 1;
  for (; v > 0x7f; v >>= 7) ++n;
  return n;
}

// A struct of the same kind, place and length as `s`, naming what it names, without content.
StructRef same_place(const StructRef& s) {
  StructRef copy;
  copy.kind = s.kind;
  copy.id = s.id;
  copy.len = s.len;
  copy.origin = s.origin;
  copy.right_origin = s.right_origin;
  copy.parent_kind = s.parent_kind;
  copy.parent_name = s.parent_name;
  copy.parent_id = s.parent_id;
  copy.has_parent_sub = s.has_parent_sub;
  copy.parent_sub = s.parent_sub;
  return copy;
}

size_t struct_size(const StructRef& s) {
  Lib0Encoder counter = size_counter();
  write_struct_ref(counter, s, 0);
  return counter.counted;
}

// Cuts `s` after `units` clock units and gives the rest, as the reference writes an item from an
// offset: the rest's origin is the unit before it, and it keeps the right origin.
StructRef cut_struct(StructRef& s, uint64_t units) {
  StructRef right = same_place(s);
  right.id.clock += units;
  right.len -= units;
  right.origin = some_id({s.id.client, s.id.clock + units - 1});
  right.content = content_splice(s.content, units);
  s.len = units;
  return right;
}

// The clock units of the longest first part of `s` that encodes within `room` bytes (its whole
// encoding takes `size`); 0 when no part does or the content can't be cut.
uint64_t units_within(const StructRef& s, size_t size, size_t room) {
  if (s.kind != StructKind::Item || s.len < 2) return 0;
  const Content& c = s.content;
  if (c.kind == ContentKind::String) {
    std::string_view text = content_text(c);
    const size_t header = size - var_uint_size(text.size()) - text.size();
    if (room < header + 10 + 1) return 0;
    size_t b = std::min(room - header - 10, text.size() - 1);
    // Between characters, so that no side gets half of one.
    while (b > 0 && (static_cast<uint8_t>(text[b]) & 0xc0) == 0x80) --b;
    return b == 0 ? 0 : content_units_in_prefix(c, b);
  }
  if (c.kind == ContentKind::Json || c.kind == ContentKind::Any) {
    const ElementRun& run = c.extra->elements;
    const uint64_t all = run.end - run.begin;
    const size_t header = size - var_uint_size(run.count) - all;
    if (room < header + 10) return 0;
    auto first_bytes = [&](uint64_t k) {
      return all - element_bytes(run, k, element_kind(c.kind)).size();
    };
    uint64_t lo = 0;
    uint64_t hi = run.count - 1;
    while (lo < hi) {  // the most elements whose bytes fit
      const uint64_t mid = lo + (hi - lo + 1) / 2;
      if (first_bytes(mid) <= room - header - 10) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  }
  return 0;
}

// The pieces made so far and the one being filled, with the bytes it may take at most.
struct Pieces {
  size_t max_bytes = 0;
  std::vector<std::vector<uint8_t>> done;
  Update piece;
  size_t used = piece_counts;

  bool empty() const { return piece.clients.empty() && piece.ds.clients.empty(); }

  void flush() {
    if (!empty()) done.push_back(encode_update(piece));
    piece = {};
    used = piece_counts;
  }

  // The bytes a struct of `size` takes in this piece: its client's header, or a gap's skip.
  size_t cost(const StructRef& s, size_t size) const {
    auto it = piece.clients.find(s.id.client);
    if (it == piece.clients.end()) return size + client_header;
    const StructRef& last = it->second.back();
    return size + (last.id.clock + last.len == s.id.clock ? 0 : gap_bytes);
  }

  // Adds a struct, in a new piece when this one has no room, cut into parts that each fill a
  // piece when it doesn't fit alone.
  Result<void> add_struct(StructRef s) {
    while (true) {
      const size_t size = struct_size(s);
      const size_t need = cost(s, size);
      if (used + need <= max_bytes) {
        used += need;
        piece.clients[s.id.client].push_back(std::move(s));
        return {};
      }
      if (!empty()) {
        flush();
        continue;
      }
      const uint64_t units = units_within(s, size, max_bytes - used - client_header);
      if (units == 0) return velmora::unexpected(Error::TooLargeToSplit);
      StructRef rest = cut_struct(s, units);
      used += cost(s, struct_size(s));
      piece.clients[s.id.client].push_back(std::move(s));
      flush();
      s = std::move(rest);
    }
  }

  void add_range(uint64_t client, DeleteRange range) {
    auto need = [&] {
      return range_bytes + (piece.ds.clients.contains(client) ? 0 : deleting_client_header);
    };
    if (used + need() > max_bytes) flush();
    used += need();
    piece.ds.clients[client].push_back(range);
  }
};

// Where the pieces stand in one client's structs.
struct Cursor {
  std::vector<StructRef>* refs = nullptr;
  size_t next = 0;
  bool on_stack = false;  // its next struct waits for those it names

  bool done() const { return next == refs->size(); }
};

// A client whose next struct has to go before `s`, because `s` names one of its clocks that no
// piece carries yet; none when every named clock is carried, not in the update, of `s`'s own
// client (which come first anyway), or of a client already waiting (a cycle only a forged update
// makes, which the receiver then resolves as it resolves any struct that waits).
std::optional<uint64_t> named_first(const StructRef& s, std::map<uint64_t, Cursor>& cursors) {
  if (s.kind != StructKind::Item) return std::nullopt;
  const Id named[] = {s.origin.id, s.right_origin.id, s.parent_id};
  const bool present[] = {s.origin.present, s.right_origin.present,
                          s.parent_kind == ParentKind::Id};
  for (int i = 0; i < 3; ++i) {
    if (!present[i] || named[i].client == s.id.client) continue;
    auto it = cursors.find(named[i].client);
    if (it == cursors.end()) continue;
    const Cursor& c = it->second;
    if (!c.done() && !c.on_stack && named[i].clock >= (*c.refs)[c.next].id.clock) return it->first;
  }
  return std::nullopt;
}

// Hands every struct to the pieces, each after the structs it names: a stack of the clients
// whose next structs wait, as the reference integrates an update.
Result<void> add_structs_in_order(Pieces& pieces, Update& update) {
  std::map<uint64_t, Cursor> cursors;
  for (auto& [client, refs] : update.clients) {
    // Gaps carry nothing; the pieces write their own where structs don't follow one another.
    std::erase_if(refs, [](const StructRef& s) { return s.kind == StructKind::Skip; });
    if (!refs.empty()) cursors[client] = Cursor{&refs};
  }
  for (auto& [client, cursor] : cursors) {
    while (!cursor.done()) {
      std::vector<uint64_t> stack{client};
      cursor.on_stack = true;
      while (!stack.empty()) {
        Cursor& top = cursors.at(stack.back());
        if (auto first = named_first((*top.refs)[top.next], cursors)) {
          cursors.at(*first).on_stack = true;
          stack.push_back(*first);
          continue;
        }
        auto added = pieces.add_struct(std::move((*top.refs)[top.next++]));
        if (!added) return added;
        top.on_stack = false;
        stack.pop_back();
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::vector<uint8_t>>> split_update(std::span<const uint8_t> update,
                                                       size_t max_bytes) {
  if (update.size() <= max_bytes) {
    return std::vector<std::vector<uint8_t>>{{update.begin(), update.end()}};
  }
  if (max_bytes < min_split_bytes) return velmora::unexpected(Error::TooLargeToSplit);
  auto decoded = decode_update(update);
  if (!decoded) return velmora::unexpected(decoded.error());
  Pieces pieces;
  pieces.max_bytes = max_bytes;
  auto added = add_structs_in_order(pieces, *decoded);
  if (!added) return velmora::unexpected(added.error());
  for (const auto& [client, ranges] : decoded->ds.clients) {
    for (const DeleteRange& range : ranges) pieces.add_range(client, range);
  }
  pieces.flush();
  return std::move(pieces.done);
}

Result<StateVector> update_state_vector(std::span<const uint8_t> update) {
  auto decoded = decode_update(update);
  if (!decoded) return velmora::unexpected(decoded.error());
  StateVector sv;
  for (const auto& [client, refs] : decoded->clients) {
    if (refs.front().id.clock != 0) continue;
    uint64_t end = 0;
    for (const StructRef& s : refs) {
      if (s.kind == StructKind::Skip) break;
      end = s.id.clock + s.len;
    }
    if (end > 0) sv.clocks[client] = end;
  }
  return sv;
}

}  // namespace ycrdt
