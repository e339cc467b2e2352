#pragma once
// The payload of an item: text, deleted units, and the other kinds a document can hold.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/elements.hpp"

namespace ycrdt {

struct Branch;

/// The content kinds of the update format, numbered as on the wire.
enum class ContentKind : uint8_t {
  Deleted = 1,
  Json = 2,
  Binary = 3,
  String = 4,
  Embed = 5,
  Format = 6,
  Type = 7,
  Any = 8,
  Doc = 9,
};

/// Kinds of shared types, numbered as on the wire.
enum class TypeRef : uint8_t {
  Array = 0,
  Map = 1,
  Text = 2,
  XmlElement = 3,
  XmlFragment = 4,
  XmlHook = 5,
  XmlText = 6,
};

/// A character start in a shared text buffer and the UTF-16 units before it.
struct UnitMark {
  uint64_t byte = 0;
  uint64_t units = 0;
};

/// The text of a long string that a cut divided: its pieces view ranges of it, so cutting copies
/// nothing. Bytes are only ever appended, by the piece that alone holds the buffer and ends it.
struct TextBuffer {
  std::string bytes;
  bool ascii = true;  // no byte above 0x7F: every byte is one UTF-16 unit
  // Unless ASCII: the first character start at or after every 1024th byte, so that turning
  // bytes into units or back anywhere in the buffer reads at most that many bytes.
  std::vector<UnitMark> marks;
};

/// The bytes [begin, end) of a shared text buffer.
struct TextRun {
  std::shared_ptr<TextBuffer> buffer;
  uint64_t begin = 0;
  uint64_t end = 0;
};

/// Item payload fields that few items need: the kinds our text API does not read, kept so that
/// they re-encode unchanged, and the text of a piece of a cut long string.
struct ContentExtra {
  TextRun shared_text;  // String: the piece's text when it views a shared buffer
  ElementRun elements;  // Json/Any: one encoded element per clock unit
  std::string key;      // Format: key; Type: node or hook name; Doc: guid
  std::string value;    // Format: JSON value; Embed: JSON; Binary: bytes; Doc: opts
  TypeRef type_ref = TypeRef::Array;
  std::unique_ptr<Branch> type;  // Type: the nested shared type
};

/// An item's payload. Strings are stored as UTF-8; their clock length counts UTF-16 units.
/// A string's text is `text`, or, once a cut divided a long one, a range of a shared buffer in
/// `extra`; read it with `content_text`.
struct Content {
  ContentKind kind = ContentKind::Deleted;
  std::string text;                     // String: the text in UTF-8, unless shared
  uint64_t deleted_len = 0;             // Deleted: number of units
  std::unique_ptr<ContentExtra> extra;  // every other kind
};

/// The UTF-8 text of a String content (empty for other kinds).
inline std::string_view content_text(const Content& c) {
  if (c.extra && c.extra->shared_text.buffer) {
    const TextRun& run = c.extra->shared_text;
    return std::string_view(run.buffer->bytes).substr(run.begin, run.end - run.begin);
  }
  return c.text;
}

/// How a Json or Any content's elements are encoded.
inline ElementKind element_kind(ContentKind kind) {
  return kind == ContentKind::Json ? ElementKind::Json : ElementKind::Any;
}
/// Number of clock units the content spans.
uint64_t content_len(const Content& c);
/// True when the content counts towards its parent's length (not Deleted or Format).
bool content_countable(ContentKind kind);
/// A deep copy of the content (nested types are copied empty).
Content content_copy(const Content& c);
/// Cuts the content at a clock offset and returns the right part, as the reference does:
/// a string cut inside a surrogate pair gets U+FFFD on both sides of the cut. A long string's
/// pieces share its bytes.
Content content_splice(Content& c, uint64_t offset);
/// Byte offset in a String content's text at which `units` UTF-16 units have been passed; see
/// `byte_offset_of_units`. Costs nothing for ASCII text held in a shared buffer.
size_t content_byte_offset(const Content& c, uint64_t units, bool& inside_pair);
/// UTF-16 units in the first `bytes` bytes of a String content's text.
uint64_t content_units_in_prefix(const Content& c, size_t bytes);
/// Appends right to left when both kinds can grow; false when they can't.
bool content_merge(Content& left, Content& right);

/// U+FFFD in UTF-8, which replaces each half of a surrogate pair that a cut separates.
inline constexpr std::string_view replacement_char = "\xEF\xBF\xBD";

/// Byte offset in a UTF-8 string at which `units` UTF-16 units have been passed; sets
/// `inside_pair` when the offset falls between the two halves of a four-byte character (the
/// offset is then that character's start).
size_t byte_offset_of_units(std::string_view s, uint64_t units, bool& inside_pair);
/// Number of UTF-16 code units of a UTF-8 string.
uint64_t utf16_len(std::string_view s);
/// UTF-16 units in the first `bytes` bytes of a UTF-8 string.
uint64_t utf16_units_in_prefix(std::string_view s, size_t bytes);
/// True when no byte of the string is above 0x7F.
bool is_ascii(std::string_view s);
/// Number of Unicode scalar values of a UTF-8 string.
uint64_t utf8_char_count(std::string_view s);

}  // namespace ycrdt
