#include "ycrdt/content.hpp"

#include "ycrdt/item.hpp"

namespace ycrdt {

size_t byte_offset_of_units(std::string_view s, uint64_t units, bool& inside_pair) {
  inside_pair = false;
  size_t i = 0;
  uint64_t u = 0;
  while (i < s.size() && u < units) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    uint64_t w = len == 4 ? 2 : 1;
    if (u + w > units) {
      inside_pair = true;
      return i;
    }
    u += w;
    i += len;
  }
  return i;
}

ItemExtra& extra_of(Item& item) {
  if (!item.extra) item.extra = std::make_unique<ItemExtra>();
  return *item.extra;
}

uint64_t utf16_len(std::string_view s) {
  return utf16_units_in_prefix(s, s.size());
}

uint64_t utf16_units_in_prefix(std::string_view s, size_t bytes) {
  uint64_t units = 0;
  for (size_t i = 0; i < bytes; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    units += (c & 0xc0) != 0x80;
    units += c >= 0xf0;
  }
  return units;
}

uint64_t utf8_char_count(std::string_view s) {
  uint64_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xc0) != 0x80;
  return n;
}

uint64_t content_len(const Content& c) {
  switch (c.kind) {
    case ContentKind::Deleted:
      return c.deleted_len;
    case ContentKind::String:
      return utf16_len(c.text);
    case ContentKind::Json:
    case ContentKind::Any:
      return c.extra->elements.count;
    default:
      return 1;
  }
}

bool content_countable(ContentKind kind) {
  return kind != ContentKind::Deleted && kind != ContentKind::Format;
}

Content content_copy(const Content& c) {
  Content out;
  out.kind = c.kind;
  out.text = c.text;
  out.deleted_len = c.deleted_len;
  if (c.extra) {
    out.extra = std::make_unique<ContentExtra>();
    out.extra->elements = c.extra->elements;
    out.extra->key = c.extra->key;
    out.extra->value = c.extra->value;
    out.extra->type_ref = c.extra->type_ref;
    if (c.extra->type) {
      out.extra->type = std::make_unique<Branch>();
      out.extra->type->type_ref = c.extra->type->type_ref;
    }
  }
  return out;
}

Content content_splice(Content& c, uint64_t offset) {
  Content right;
  right.kind = c.kind;
  switch (c.kind) {
    case ContentKind::Deleted:
      right.deleted_len = c.deleted_len - offset;
      c.deleted_len = offset;
      break;
    case ContentKind::String: {
      bool inside_pair = false;
      size_t at = c.text.size() == 0 ? 0 : byte_offset_of_units(c.text, offset, inside_pair);
      if (inside_pair) {
        right.text = std::string(replacement_char) + c.text.substr(at + 4);
        c.text.resize(at);
        c.text += replacement_char;
      } else {
        right.text = c.text.substr(at);
        c.text.resize(at);
      }
      break;
    }
    case ContentKind::Json:
    case ContentKind::Any:
      right.extra = std::make_unique<ContentExtra>();
      right.extra->elements = split_elements(c.extra->elements, offset, element_kind(c.kind));
      break;
    default:
      // Kinds one unit long are never cut.
      break;
  }
  return right;
}

bool content_merge(Content& left, Content& right) {
  if (left.kind != right.kind) return false;
  switch (left.kind) {
    case ContentKind::Deleted:
      left.deleted_len += right.deleted_len;
      return true;
    case ContentKind::String:
      left.text += right.text;
      return true;
    case ContentKind::Json:
    case ContentKind::Any:
      append_elements(left.extra->elements, right.extra->elements, element_kind(left.kind));
      return true;
    default:
      return false;
  }
}

}  // namespace ycrdt
