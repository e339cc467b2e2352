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

// Bytes between the unit marks of a text buffer.
constexpr uint64_t mark_stride = 1024;

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// Adds the unit marks of the bytes after the buffer's last mark (all of them for a new buffer).
void extend_marks(TextBuffer& b) {
  if (b.ascii) return;
  if (b.marks.empty()) b.marks.push_back({0, 0});
  std::string_view s = b.bytes;
  UnitMark m = b.marks.back();
  for (uint64_t k = m.byte / mark_stride + 1; k * mark_stride < s.size(); ++k) {
    uint64_t at = k * mark_stride;
    while (at < s.size() && is_continuation_byte(s[at])) ++at;
    if (at >= s.size()) break;
    m.units += utf16_units_in_prefix(s.substr(m.byte), at - m.byte);
    m.byte = at;
    b.marks.push_back(m);
  }
}

// UTF-16 units before a character start of the buffer.
uint64_t units_before(const TextBuffer& b, uint64_t byte) {
  if (b.ascii) return byte;
  size_t k = std::min<size_t>(byte / mark_stride, b.marks.size() - 1);
  if (b.marks[k].byte > byte) --k;
  const UnitMark& m = b.marks[k];
  return m.units + utf16_units_in_prefix(std::string_view(b.bytes).substr(m.byte), byte - m.byte);
}

// The byte `units` UTF-16 units on from the character start `from`, at most `end`; see
// `byte_offset_of_units`.
uint64_t byte_after_units(const TextBuffer& b, uint64_t from, uint64_t end, uint64_t units,
                          bool& inside_pair) {
  inside_pair = false;
  if (b.ascii) return std::min(from + units, end);
  uint64_t start = from;
  uint64_t start_units = units_before(b, from);
  uint64_t target = start_units + units;
  auto after = std::upper_bound(b.marks.begin(), b.marks.end(), target,
                                [](uint64_t u, const UnitMark& m) { return u < m.units; });
  const UnitMark& m = *(after - 1);  // the first mark has 0 units
  if (m.byte > start && m.byte <= end) {
    start = m.byte;
    start_units = m.units;
  }
  std::string_view s = std::string_view(b.bytes).substr(start, end - start);
  return start + byte_offset_of_units(s, target - start_units, inside_pair);
}

// Moves a string's own bytes into a new shared buffer that the content then views whole.
void share_text(Content& c) {
  auto buffer = std::make_shared<TextBuffer>();
  buffer->bytes = std::move(c.text);
  buffer->ascii = is_ascii(buffer->bytes);
  extend_marks(*buffer);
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
  if (!is_shared(c)) return byte_offset_of_units(c.text, units, inside_pair);
  const TextRun& run = c.extra->shared_text;
  return byte_after_units(*run.buffer, run.begin, run.end, units, inside_pair) - run.begin;
}

uint64_t content_units_in_prefix(const Content& c, size_t bytes) {
  if (!is_shared(c)) return utf16_units_in_prefix(c.text, std::min(bytes, c.text.size()));
  const TextRun& run = c.extra->shared_text;
  uint64_t end = std::min<uint64_t>(run.begin + bytes, run.end);
  return units_before(*run.buffer, end) - units_before(*run.buffer, run.begin);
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
      return content_units_in_prefix(c, content_text(c).size());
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
      if (!is_shared(c) && c.text.size() >= share_from) share_text(c);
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
      if (!is_shared(c)) {
        right.text = c.text.substr(at);
        c.text.resize(at);
        break;
      }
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
        grow_append(left.text, added);
        return true;
      }
      TextRun& l = left.extra->shared_text;
      if (l.buffer.use_count() == 1 && l.end == l.buffer->bytes.size()) {
        // No other piece sees the buffer's end: grow it in place.
        TextBuffer& b = *l.buffer;
        grow_append(b.bytes, added);
        if (b.ascii && !is_ascii(added)) {
          b.ascii = false;
          b.marks.clear();
        }
        extend_marks(b);
        l.end = b.bytes.size();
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
