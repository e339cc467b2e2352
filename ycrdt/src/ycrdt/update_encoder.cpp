/*
 * Writes updates, items and struct refs in the same binary layout the decoder reads. Each struct
 * starts with an info byte whose low five bits are the content kind and whose top bits flag an
 * origin, a right origin and a parent key. The parent is written only when neither origin is.
 * write_item and write_struct_ref can start from a clock offset, so the written piece names the
 * unit before it as its origin and carries only the rest of its content. encode_update writes each
 * client's structs after a header and fills clock gaps with Skip structs.
 */
#include "ycrdt/item.hpp"
#include "ycrdt/update.hpp"

namespace ycrdt {
namespace {

void write_id(Lib0Encoder& e, Id id) {
  write_var_uint(e, id.client);
  write_var_uint(e, id.clock);
}

// The text from UTF-16 offset `units` on; a start inside a surrogate pair becomes U+FFFD, as
// the reference's UTF-8 encoder turns the lone low surrogate into it.
void write_string_from(Lib0Encoder& e, const Content& c, uint64_t units) {
  std::string_view s = content_text(c);
  bool inside_pair = false;
  size_t at = units == 0 ? 0 : content_byte_offset(c, units, inside_pair);
  if (!inside_pair) {
    write_var_string(e, s.substr(at));
    return;
  }
  // The four bytes of the cut character give way to U+FFFD.
  std::string_view rest = s.substr(at + 4);
  // The length prefix counts the replacement character's bytes plus the rest. It is written by
  // hand because the two parts aren't one contiguous view.
  write_var_uint(e, rest.size() + replacement_char.size());
  write_raw(e, replacement_char);
  write_raw(e, rest);
}

uint8_t info_bits(ContentKind kind, bool origin, bool right_origin, bool parent_sub) {
  // The three flags sit above bit 4, so any kind value below 0x20 leaves them clear; the decoder
  // masks the kind with 0x1f.
  return static_cast<uint8_t>(static_cast<uint8_t>(kind) | (origin ? 0x80 : 0) |
                              (right_origin ? 0x40 : 0) | (parent_sub ? 0x20 : 0));
}

}  // namespace

void write_content(Lib0Encoder& e, const Content& c, uint64_t offset) {
  switch (c.kind) {
    case ContentKind::Deleted:
      // Counted contents shrink by the offset: a Json run of 5 elements written from offset 2
      // writes 3, then the bytes of elements 2 to 4.
      write_var_uint(e, c.deleted_len - offset);
      break;
    case ContentKind::String:
      write_string_from(e, c, offset);
      break;
    case ContentKind::Json:
    case ContentKind::Any: {
      const ElementRun& run = c.extra->elements;
      write_var_uint(e, run.count - offset);
      write_raw(e, element_bytes(run, offset, element_kind(c.kind)));
      break;
    }
    case ContentKind::Binary:
    case ContentKind::Embed:
      write_var_string(e, c.extra->value);
      break;
    case ContentKind::Format:
      write_var_string(e, c.extra->key);
      write_var_string(e, c.extra->value);
      break;
    case ContentKind::Type:
      write_var_uint(e, static_cast<uint64_t>(c.extra->type_ref));
      if (c.extra->type_ref == TypeRef::XmlElement || c.extra->type_ref == TypeRef::XmlHook) {
        write_var_string(e, c.extra->key);
      }
      break;
    case ContentKind::Doc:
      write_var_string(e, c.extra->key);
      write_raw(e, c.extra->value);
      break;
  }
}

void write_item(Lib0Encoder& e, const Item& item, uint64_t offset) {
  if (item.gc) {
    write_u8(e, 0);
    write_var_uint(e, item.len - offset);
    return;
  }
  // A piece from offset 3 of an item at clock 10 gets origin (client, 12). An origin is then
  // always present, so no parent is written for it.
  OptId origin = offset > 0 ? some_id({item.id.client, item.id.clock + offset - 1}) : item.origin;
  bool sub = has_parent_sub(item);
  write_u8(e, info_bits(item.content.kind, origin.present, item.right_origin.present, sub));
  if (origin.present) write_id(e, origin.id);
  if (item.right_origin.present) write_id(e, item.right_origin.id);
  if (!origin.present && !item.right_origin.present) {
    const Branch* parent = item.parent;
    // A parent without an item is a root type, written by name after a 1; otherwise a 0 and the id
    // of the item holding it.
    if (parent->item == nullptr) {
      write_var_uint(e, 1);
      write_var_string(e, parent->name);
    } else {
      write_var_uint(e, 0);
      write_id(e, parent->item->id);
    }
    if (sub) write_var_string(e, item.extra->parent_sub);
  }
  write_content(e, item.content, offset);
}

void write_struct_ref(Lib0Encoder& e, const StructRef& s, uint64_t offset) {
  if (s.kind != StructKind::Item) {
    write_u8(e, s.kind == StructKind::Gc ? 0 : 10);
    write_var_uint(e, s.len - offset);
    return;
  }
  OptId origin = offset > 0 ? some_id({s.id.client, s.id.clock + offset - 1}) : s.origin;
  write_u8(e, info_bits(s.content.kind, origin.present, s.right_origin.present, s.has_parent_sub));
  if (origin.present) write_id(e, origin.id);
  if (s.right_origin.present) write_id(e, s.right_origin.id);
  if (!origin.present && !s.right_origin.present) {
    if (s.parent_kind == ParentKind::Root) {
      write_var_uint(e, 1);
      write_var_string(e, s.parent_name);
    } else {
      write_var_uint(e, 0);
      write_id(e, s.parent_id);
    }
    if (s.has_parent_sub) write_var_string(e, s.parent_sub);
  }
  write_content(e, s.content, offset);
}

std::vector<uint8_t> encode_update(const Update& update) {
  Lib0Encoder e;
  write_var_uint(e, update.clients.size());
  for (auto it = update.clients.rbegin(); it != update.clients.rend(); ++it) {
    const auto& refs = it->second;
    // A gap between structs (the same client listed twice) is written as a Skip.
    size_t gaps = 0;
    for (size_t i = 1; i < refs.size(); ++i) {
      gaps += refs[i].id.clock > refs[i - 1].id.clock + refs[i - 1].len;
    }
    write_var_uint(e, refs.size() + gaps);
    write_var_uint(e, it->first);
    // refs.front() assumes the list isn't empty; decode_update erases empty lists.
    write_var_uint(e, refs.front().id.clock);
    for (size_t i = 0; i < refs.size(); ++i) {
      if (i > 0 && refs[i].id.clock > refs[i - 1].id.clock + refs[i - 1].len) {
        write_u8(e, 10);
        write_var_uint(e, refs[i].id.clock - refs[i - 1].id.clock - refs[i - 1].len);
      }
      write_struct_ref(e, refs[i], 0);
    }
  }
  write_delete_set(e, update.ds);
  return std::move(e.buf);
}

}  // namespace ycrdt
