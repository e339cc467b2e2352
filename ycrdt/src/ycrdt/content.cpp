#include "ycrdt/content.hpp"

#include <algorithm>
#include <cstring>

#include "ycrdt/item.hpp"

namespace ycrdt {

namespace {

// A string at least this long shares its bytes between the pieces a cut leaves, so that cutting
// it costs the same wherever the cut falls.
constexpr size_t share_from = 256;
// A piece shorter than this gets bytes of its own instead of holding on to the shared buffer.
constexpr size_t own_below = 64;

bool is_shared(const Content& c) {
  return c.extra && c.extra->shared_text.buffer;
}

bool is_shared_ascii(const Content& c) {
  return is_shared(c) && c.extra->shared_text.buffer->ascii;
}

// Moves a string's own bytes into a new shared buffer that the content then views whole.
void share_text(Content& c) {
  auto buffer = std::make_shared<TextBuffer>();
  buffer->bytes = std::move(c.text);
  buffer->ascii = is_ascii(buffer->bytes);
  c.text = std::string();
  if (!c.extra) c.extra = std::make_unique<ContentExtra>();
  uint64_t size = buffer->bytes.size();
  c.extra->shared_text = TextRun{std::move(buffer), 0, size};
}

// Gives a string content bytes of its own, letting go of any shared buffer.
void own_text(Content& c, std::string text) {
  c.text = std::move(text);
  c.extra.reset();
}

// A shared piece too short to be worth holding a buffer gets its own copy.
void settle_piece(Content& c) {
  if (is_shared(c) && content_text(c).size() < own_below) {
    own_text(c, std::string(content_text(c)));
  }
}

}  // namespace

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

bool is_ascii(std::string_view s) {
  constexpr uint64_t high_bits = 0x8080808080808080ULL;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, sizeof w);
    seen |= w;
  }
  for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & high_bits) == 0;
}

size_t content_byte_offset(const Content& c, uint64_t units, bool& inside_pair) {
  std::string_view s = content_text(c);
  if (is_shared_ascii(c)) {
    inside_pair = false;
    return static_cast<size_t>(std::min<uint64_t>(units, s.size()));
  }
  return byte_offset_of_units(s, units, inside_pair);
}

uint64_t content_units_in_prefix(const Content& c, size_t bytes) {
  std::string_view s = content_text(c);
  bytes = std::min(bytes, s.size());
  return is_shared_ascii(c) ? bytes : utf16_units_in_prefix(s, bytes);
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
      return is_shared_ascii(c) ? content_text(c).size() : utf16_len(content_text(c));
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
    out.extra->shared_text = c.extra->shared_text;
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
      std::string_view s = content_text(c);
      bool inside_pair = false;
      size_t at = s.empty() ? 0 : content_byte_offset(c, offset, inside_pair);
      if (inside_pair) {
        // Both sides change: each gets bytes of its own.
        right.text = std::string(replacement_char);
        right.text += s.substr(at + 4);
        std::string left(s.substr(0, at));
        left += replacement_char;
        own_text(c, std::move(left));
        break;
      }
      if (!is_shared(c) && s.size() < share_from) {
        right.text = c.text.substr(at);
        c.text.resize(at);
        break;
      }
      if (!is_shared(c)) share_text(c);
      TextRun& run = c.extra->shared_text;
      uint64_t cut = run.begin + at;
      right.extra = std::make_unique<ContentExtra>();
      right.extra->shared_text = TextRun{run.buffer, cut, run.end};
      run.end = cut;
      settle_piece(c);
      settle_piece(right);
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
    case ContentKind::String: {
      if (is_shared(left) && is_shared(right)) {
        TextRun& l = left.extra->shared_text;
        const TextRun& r = right.extra->shared_text;
        if (l.buffer == r.buffer && l.end == r.begin) {
          l.end = r.end;
          return true;
        }
      }
      std::string_view added = content_text(right);
      if (!is_shared(left)) {
        left.text += added;
        return true;
      }
      TextRun& l = left.extra->shared_text;
      if (l.buffer.use_count() == 1 && l.end == l.buffer->bytes.size()) {
        // No other piece sees the buffer's end: grow it in place.
        l.buffer->bytes += added;
        l.buffer->ascii = l.buffer->ascii && is_ascii(added);
        l.end = l.buffer->bytes.size();
        return true;
      }
      std::string joined;
      joined.reserve(l.end - l.begin + added.size());
      joined += content_text(left);
      joined += added;
      own_text(left, std::move(joined));
      return true;
    }
    case ContentKind::Json:
    case ContentKind::Any:
      append_elements(left.extra->elements, right.extra->elements, element_kind(left.kind));
      return true;
    default:
      return false;
  }
}

}  // namespace ycrdt
