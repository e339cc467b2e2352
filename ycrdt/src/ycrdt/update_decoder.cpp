#include <memory>

#include "ycrdt/item.hpp"
#include "ycrdt/update.hpp"

namespace ycrdt {
namespace {

// Clocks stay below 2^53 like JavaScript numbers, so sums of clocks and lengths never wrap.
constexpr uint64_t max_clock = uint64_t{1} << 53;

#define YCRDT_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return velmora::unexpected(var.error())

Result<Id> read_id(Lib0Decoder& d) {
  YCRDT_TRY(client, read_var_uint(d));
  YCRDT_TRY(clock, read_var_uint(d));
  return Id{*client, *clock};
}

Result<void> read_elements_into(Lib0Decoder& d, Content& c) {
  YCRDT_TRY(elements, read_elements(d, element_kind(c.kind)));
  c.extra = std::make_unique<ContentExtra>();
  c.extra->elements = std::move(*elements);
  return {};
}

Result<void> read_type(Lib0Decoder& d, Content& c) {
  YCRDT_TRY(ref, read_var_uint(d));
  if (*ref > static_cast<uint64_t>(TypeRef::XmlText)) {
    return velmora::unexpected(Error::UnknownContent);
  }
  c.extra = std::make_unique<ContentExtra>();
  c.extra->type_ref = static_cast<TypeRef>(*ref);
  c.extra->type = std::make_unique<Branch>();
  c.extra->type->type_ref = c.extra->type_ref;
  if (c.extra->type_ref == TypeRef::XmlElement || c.extra->type_ref == TypeRef::XmlHook) {
    YCRDT_TRY(key, read_var_string(d));
    c.extra->key = std::string(*key);
  }
  return {};
}

Result<Content> read_content(Lib0Decoder& d, uint8_t ref) {
  Content c;
  c.kind = static_cast<ContentKind>(ref);
  switch (ref) {
    case 1: {
      YCRDT_TRY(len, read_var_uint(d));
      c.deleted_len = *len;
      break;
    }
    case 2:
    case 8: {
      YCRDT_TRY(r, read_elements_into(d, c));
      break;
    }
    case 3:
    case 5: {
      YCRDT_TRY(v, ref == 3 ? read_var_bytes(d) : read_var_string(d));
      c.extra = std::make_unique<ContentExtra>();
      c.extra->value = std::string(*v);
      break;
    }
    case 4: {
      YCRDT_TRY(s, read_var_string(d));
      c.text = std::string(*s);
      break;
    }
    case 6: {
      YCRDT_TRY(key, read_var_string(d));
      YCRDT_TRY(value, read_var_string(d));
      c.extra = std::make_unique<ContentExtra>();
      c.extra->key = std::string(*key);
      c.extra->value = std::string(*value);
      break;
    }
    case 7: {
      YCRDT_TRY(r, read_type(d, c));
      break;
    }
    case 9: {
      YCRDT_TRY(guid, read_var_string(d));
      YCRDT_TRY(opts, read_any_raw(d));
      c.extra = std::make_unique<ContentExtra>();
      c.extra->key = std::string(*guid);
      c.extra->value = std::string(*opts);
      break;
    }
    default:
      return velmora::unexpected(Error::UnknownContent);
  }
  return c;
}

Result<void> read_item_fields(Lib0Decoder& d, uint8_t info, StructRef& s) {
  if (info & 0x80) {
    YCRDT_TRY(origin, read_id(d));
    s.origin = some_id(*origin);
  }
  if (info & 0x40) {
    YCRDT_TRY(right, read_id(d));
    s.right_origin = some_id(*right);
  }
  if ((info & 0xc0) == 0) {
    YCRDT_TRY(is_root, read_var_uint(d));
    if (*is_root == 1) {
      YCRDT_TRY(name, read_var_string(d));
      s.parent_kind = ParentKind::Root;
      s.parent_name = std::string(*name);
    } else {
      YCRDT_TRY(parent, read_id(d));
      s.parent_kind = ParentKind::Id;
      s.parent_id = *parent;
    }
    if (info & 0x20) {
      YCRDT_TRY(sub, read_var_string(d));
      s.has_parent_sub = true;
      s.parent_sub = std::string(*sub);
    }
  }
  // An item may name one id as both its origin and its right origin. Integration finds its left
  // neighbour first and then its right one, as the reference does: inside a longer item the
  // second cut leaves the new item just before that id; a one-clock item is its own left and
  // right, and the conflict scan from it decides how far after it the new item goes. Either way
  // the item is linked between two neighbours like any other.
  YCRDT_TRY(content, read_content(d, info & 0x1f));
  s.content = std::move(*content);
  return {};
}

Result<StructRef> read_struct(Lib0Decoder& d, uint64_t client, uint64_t clock) {
  YCRDT_TRY(info, read_u8(d));
  StructRef s;
  s.id = {client, clock};
  uint8_t ref = *info & 0x1f;
  if (ref == 0 || ref == 10) {
    YCRDT_TRY(len, read_var_uint(d));
    s.kind = ref == 0 ? StructKind::Gc : StructKind::Skip;
    s.len = *len;
  } else {
    YCRDT_TRY(fields, read_item_fields(d, *info, s));
    s.len = content_len(s.content);
  }
  // A struct ends below 2^53, as a delete range does: its end is the next clock, which the
  // document's own state must still be able to write.
  if (s.len >= max_clock - clock) return velmora::unexpected(Error::InvalidStruct);
  return s;
}

Result<void> read_client_structs(Lib0Decoder& d, Update& u) {
  YCRDT_TRY(count, read_var_uint(d));
  if (*count > remaining(d)) return velmora::unexpected(Error::UnexpectedEnd);
  YCRDT_TRY(client, read_var_uint(d));
  YCRDT_TRY(clock, read_var_uint(d));
  if (*clock >= max_clock) return velmora::unexpected(Error::InvalidStruct);
  // A client listed again replaces what was read for it before, as in the reference.
  auto& refs = u.clients[*client];
  refs.clear();
  uint64_t at = *clock;
  for (uint64_t i = 0; i < *count; ++i) {
    YCRDT_TRY(s, read_struct(d, *client, at));
    // A collected range or gap of length 0 (which the reference reads) does nothing; an item of
    // length 0 still waits for what it refers to, and holds up its client's later structs.
    if (s->len == 0 && s->kind != StructKind::Item) continue;
    at += s->len;
    // Collected ranges and gaps that follow one another are one range: a run of two-byte
    // ranges costs one struct, not one each.
    bool range = s->kind != StructKind::Item;
    if (range && !refs.empty() && refs.back().kind == s->kind &&
        refs.back().id.clock + refs.back().len == s->id.clock) {
      refs.back().len += s->len;
      continue;
    }
    refs.push_back(std::move(*s));
  }
  return {};
}

}  // namespace

Result<Update> decode_update(std::span<const uint8_t> bytes) {
  Lib0Decoder d{bytes};
  Update u;
  YCRDT_TRY(clients, read_var_uint(d));
  if (*clients > remaining(d)) return velmora::unexpected(Error::UnexpectedEnd);
  for (uint64_t i = 0; i < *clients; ++i) {
    YCRDT_TRY(r, read_client_structs(d, u));
  }
  YCRDT_TRY(ds, read_delete_set(d));
  u.ds = std::move(*ds);
  // Bytes after the delete set are ignored, as the reference ignores them.
  for (auto it = u.clients.begin(); it != u.clients.end();) {
    it = it->second.empty() ? u.clients.erase(it) : std::next(it);
  }
  return u;
}

}  // namespace ycrdt
