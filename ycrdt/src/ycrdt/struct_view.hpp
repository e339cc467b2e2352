#pragma once
// The structs of an encoded v1 update as views of its bytes: what decoding reads of each before it
// makes anything of it. Decoding walks them to make `StructRef`s; the bound of what reading an
// update takes (read_bound.hpp) walks the same views, making nothing, to count what decoding
// will make first.

#include <cstdint>
#include <string_view>

#include "ycrdt/content.hpp"
#include "ycrdt/elements.hpp"
#include "ycrdt/id.hpp"
#include "ycrdt/lib0.hpp"
#include "ycrdt/update.hpp"

namespace ycrdt {

/// A struct's content as encoded, viewing the update's bytes.
struct ContentView {
  ContentKind kind = ContentKind::Deleted;
  uint64_t deleted_len = 0;           // Deleted: number of units
  std::string_view text;              // String: the text
  std::string_view key;               // Format: key; Type: node or hook name; Doc: guid
  std::string_view value;             // Format: JSON value; Embed: JSON; Binary: bytes; Doc: opts
  ElementsView elements;              // Json/Any
  TypeRef type_ref = TypeRef::Array;  // Type
};

/// One struct as encoded; `len` as `StructRef::len`.
struct StructView {
  StructKind kind = StructKind::Item;
  Id id;
  uint64_t len = 0;
  OptId origin;
  OptId right_origin;
  ParentKind parent_kind = ParentKind::None;
  std::string_view parent_name;
  Id parent_id;
  bool has_parent_sub = false;
  std::string_view parent_sub;
  ContentView content;
};

/// The head of one client's structs: how many, whose, and the first one's clock.
struct SectionHead {
  uint64_t count = 0;
  uint64_t client = 0;
  uint64_t clock = 0;
};

/// Reads the number of client sections an update starts with.
Result<uint64_t> read_section_count(Lib0Decoder& d);
/// Reads a client section's head; a count past the bytes left or a clock past 2^53 is an error.
Result<SectionHead> read_section_head(Lib0Decoder& d);
/// Reads one struct of `client` at `clock`; malformed or truncated input is an error.
Result<StructView> read_struct_view(Lib0Decoder& d, uint64_t client, uint64_t clock);

/// Walks one client section's structs as decoding keeps them, handing each to `keep(view,
/// joins)`: a collected range or gap of length 0 does nothing and is left out (an item of length
/// 0 is kept: it still waits for what it refers to), and one that follows a range of its own kind
/// joins it (`joins` true), so that a run of two-byte ranges is one struct, not one each. `keep`
/// gives false to end the walk there.
template <class Keep>
Result<void> walk_section(Lib0Decoder& d, const SectionHead& head, Keep&& keep) {
  uint64_t at = head.clock;
  bool last_is_range = false;
  StructKind last_kind = StructKind::Item;
  for (uint64_t i = 0; i < head.count; ++i) {
    auto s = read_struct_view(d, head.client, at);
    if (!s) return velmora::unexpected(s.error());
    const bool range = s->kind != StructKind::Item;
    if (s->len == 0 && range) continue;
    at += s->len;
    const bool joins = range && last_is_range && last_kind == s->kind;
    last_is_range = range;
    last_kind = s->kind;
    if (!keep(*s, joins)) break;
  }
  return {};
}

}  // namespace ycrdt
