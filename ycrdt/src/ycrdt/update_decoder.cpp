#include <memory>
#include <string>
#include <vector>

#include "ycrdt/item.hpp"
#include "ycrdt/struct_view.hpp"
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

Result<void> read_type(Lib0Decoder& d, ContentView& c) {
  YCRDT_TRY(ref, read_var_uint(d));
  if (*ref > static_cast<uint64_t>(TypeRef::XmlText)) {
    return velmora::unexpected(Error::UnknownContent);
  }
  c.type_ref = static_cast<TypeRef>(*ref);
  if (c.type_ref == TypeRef::XmlElement || c.type_ref == TypeRef::XmlHook) {
    YCRDT_TRY(key, read_var_string(d));
    c.key = *key;
  }
  return {};
}

Result<ContentView> read_content(Lib0Decoder& d, uint8_t ref) {
  ContentView c;
  c.kind = static_cast<ContentKind>(ref);
  switch (ref) {
    case 1: {
      YCRDT_TRY(len, read_var_uint(d));
      c.deleted_len = *len;
      break;
    }
    case 2:
    case 8: {
      YCRDT_TRY(elements, read_elements(d, element_kind(c.kind)));
      c.elements = *elements;
      break;
    }
    case 3:
    case 5: {
      YCRDT_TRY(v, ref == 3 ? read_var_bytes(d) : read_var_string(d));
      c.value = *v;
      break;
    }
    case 4: {
      YCRDT_TRY(text, read_var_string(d));
      c.text = *text;
      break;
    }
    case 6: {
      YCRDT_TRY(key, read_var_string(d));
      YCRDT_TRY(value, read_var_string(d));
      c.key = *key;
      c.value = *value;
      break;
    }
    case 7: {
      YCRDT_TRY(r, read_type(d, c));
      break;
    }
    case 9: {
      YCRDT_TRY(guid, read_var_string(d));
      YCRDT_TRY(opts, read_any_raw(d));
      c.key = *guid;
      c.value = *opts;
      break;
    }
    default:
      return velmora::unexpected(Error::UnknownContent);
  }
  return c;
}

uint64_t view_len(const ContentView& c) {
  switch (c.kind) {
    case ContentKind::Deleted:
      return c.deleted_len;
    case ContentKind::String:
      return utf16_len(c.text);
    case ContentKind::Json:
    case ContentKind::Any:
      return c.elements.count;
    default:
      return 1;
  }
}

Result<void> read_item_fields(Lib0Decoder& d, uint8_t info, StructView& s) {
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
      s.parent_name = *name;
    } else {
      YCRDT_TRY(parent, read_id(d));
      s.parent_kind = ParentKind::Id;
      s.parent_id = *parent;
    }
    if (info & 0x20) {
      YCRDT_TRY(sub, read_var_string(d));
      s.has_parent_sub = true;
      s.parent_sub = *sub;
    }
  }
  // An item may name one id as both its origin and its right origin. Integration finds its left
  // neighbour first and then its right one, as the reference does: inside a longer item the
  // second cut leaves the new item just before that id; a one-clock item is its own left and
  // right, and the conflict scan from it decides how far after it the new item goes. Either way
  // the item is linked between two neighbours like any other.
  YCRDT_TRY(content, read_content(d, info & 0x1f));
  s.content = *content;
  return {};
}

Content make_content(const ContentView& v) {
  Content c;
  c.kind = v.kind;
  switch (v.kind) {
    case ContentKind::Deleted:
      c.deleted_len = v.deleted_len;
      return c;
    case ContentKind::String:
      c.text = std::string(v.text);
      return c;
    default:
      break;
  }
  c.extra = std::make_unique<ContentExtra>();
  c.extra->key = std::string(v.key);
  c.extra->value = std::string(v.value);
  if (v.kind == ContentKind::Json || v.kind == ContentKind::Any) {
    c.extra->elements = make_elements(v.elements, element_kind(v.kind));
  } else if (v.kind == ContentKind::Type) {
    c.extra->type_ref = v.type_ref;
    c.extra->type = std::make_unique<Branch>();
    c.extra->type->type_ref = v.type_ref;
  }
  return c;
}

StructRef make_struct(const StructView& v) {
  StructRef s;
  s.kind = v.kind;
  s.id = v.id;
  s.len = v.len;
  if (v.kind != StructKind::Item) return s;
  s.origin = v.origin;
  s.right_origin = v.right_origin;
  s.parent_kind = v.parent_kind;
  s.parent_name = std::string(v.parent_name);
  s.parent_id = v.parent_id;
  s.has_parent_sub = v.has_parent_sub;
  s.parent_sub = std::string(v.parent_sub);
  s.content = make_content(v.content);
  return s;
}

// Reads one client section into its list, which holds exactly the structs kept: they are
// counted first, so that the list never grows by doubling (a struct is large beside the two
// bytes that may encode it).
Result<void> read_client_structs(Lib0Decoder& d, Update& u) {
  YCRDT_TRY(head, read_section_head(d));
  const size_t start = d.pos;
  size_t kept = 0;
  auto count = [&](const StructView&, bool joins) {
    kept += !joins;
    return true;
  };
  YCRDT_TRY(counted, walk_section(d, *head, count));
  d.pos = start;
  // A client listed again replaces what was read for it before, as in the reference.
  auto& refs = u.clients[head->client];
  std::vector<StructRef>().swap(refs);
  refs.reserve(kept);
  return walk_section(d, *head, [&](const StructView& s, bool joins) {
    if (joins) {
      refs.back().len += s.len;
    } else {
      refs.push_back(make_struct(s));
    }
    return true;
  });
}

}  // namespace

Result<uint64_t> read_section_count(Lib0Decoder& d) {
  YCRDT_TRY(clients, read_var_uint(d));
  if (*clients > remaining(d)) return velmora::unexpected(Error::UnexpectedEnd);
  return *clients;
}

Result<SectionHead> read_section_head(Lib0Decoder& d) {
  YCRDT_TRY(count, read_var_uint(d));
  if (*count > remaining(d)) return velmora::unexpected(Error::UnexpectedEnd);
  YCRDT_TRY(client, read_var_uint(d));
  YCRDT_TRY(clock, read_var_uint(d));
  if (*clock >= max_clock) return velmora::unexpected(Error::InvalidStruct);
  return SectionHead{*count, *client, *clock};
}

Result<StructView> read_struct_view(Lib0Decoder& d, uint64_t client, uint64_t clock) {
  YCRDT_TRY(info, read_u8(d));
  StructView s;
  s.id = {client, clock};
  uint8_t ref = *info & 0x1f;
  if (ref == 0 || ref == 10) {
    YCRDT_TRY(len, read_var_uint(d));
    s.kind = ref == 0 ? StructKind::Gc : StructKind::Skip;
    s.len = *len;
  } else {
    YCRDT_TRY(fields, read_item_fields(d, *info, s));
    s.len = view_len(s.content);
  }
  // A struct ends below 2^53, as a delete range does: its end is the next clock, which the
  // document's own state must still be able to write.
  if (s.len >= max_clock - clock) return velmora::unexpected(Error::InvalidStruct);
  return s;
}

Result<Update> decode_update(std::span<const uint8_t> bytes) {
  Lib0Decoder d{bytes};
  Update u;
  YCRDT_TRY(clients, read_section_count(d));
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
