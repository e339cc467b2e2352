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

/// Kinds that our text API does not read, kept so that they re-encode unchanged.
struct ContentExtra {
  ElementRun elements;  // Json/Any: one encoded element per clock unit
  std::string key;      // Format: key; Type: node or hook name; Doc: guid
  std::string value;    // Format: JSON value; Embed: JSON; Binary: bytes; Doc: opts
  TypeRef type_ref = TypeRef::Array;
  std::unique_ptr<Branch> type;  // Type: the nested shared type
};

/// An item's payload. Strings are stored as UTF-8; their clock length counts UTF-16 units.
struct Content {
  ContentKind kind = ContentKind::Deleted;
  std::string text;                     // String: the text in UTF-8
  uint64_t deleted_len = 0;             // Deleted: number of units
  std::unique_ptr<ContentExtra> extra;  // every other kind
};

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
/// a string cut inside a surrogate pair gets U+FFFD on both sides of the cut.
Content content_splice(Content& c, uint64_t offset);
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
/// Number of Unicode scalar values of a UTF-8 string.
uint64_t utf8_char_count(std::string_view s);

}  // namespace ycrdt
