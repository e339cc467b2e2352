#pragma once
// Decoded Yjs v1 updates: structs per client and a delete set.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ycrdt/content.hpp"
#include "ycrdt/delete_set.hpp"
#include "ycrdt/id.hpp"
#include "ycrdt/lib0.hpp"

namespace ycrdt {

struct Item;

/// The three struct kinds of the update format.
enum class StructKind : uint8_t { Item, Gc, Skip };

/// How a decoded item names its parent when it has no origins.
enum class ParentKind : uint8_t { None, Root, Id };

/// One decoded struct, not yet integrated into a document.
struct StructRef {
  StructKind kind = StructKind::Item;
  Id id;
  uint64_t len = 0;
  OptId origin;
  OptId right_origin;
  ParentKind parent_kind = ParentKind::None;
  std::string parent_name;
  Id parent_id;
  bool has_parent_sub = false;
  std::string parent_sub;
  Content content;
};

/// A decoded update: each client's structs in clock order, then the deleted ranges.
struct Update {
  std::map<uint64_t, std::vector<StructRef>> clients;
  DeleteSet ds;
};

/// Decodes one v1 update; any malformed or truncated input is an error.
Result<Update> decode_update(std::span<const uint8_t> bytes);
/// Encodes a decoded update back into v1 bytes.
std::vector<uint8_t> encode_update(const Update& update);

/// Writes an item of the store from clock offset `offset` on.
void write_item(Lib0Encoder& e, const Item& item, uint64_t offset);
/// Writes a decoded struct from clock offset `offset` on.
void write_struct_ref(Lib0Encoder& e, const StructRef& s, uint64_t offset);
/// Writes an item's content from clock offset `offset` on.
void write_content(Lib0Encoder& e, const Content& c, uint64_t offset);

}  // namespace ycrdt
