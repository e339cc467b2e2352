#pragma once
// A strict JSON reader for the files and replies that become our records: it keeps where each
// value starts, so that every complaint names a line and a column.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmora::google {

/// A place in the text: lines and columns (characters) count from 1; line 0 means nowhere.
struct JsonPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

/// A complaint of the reader or of a record read from it.
struct JsonError {
  std::string message;  ///< e.g. "missing field `client_id`"
  JsonPosition where;
};

/// The message followed by " at line {} column {}", or the message alone for line 0.
std::string describe(const JsonError& error);

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonMember;

/// One value of a document.
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  JsonPosition where;               ///< its first character
  JsonPosition end;                 ///< an array's or object's closing bracket
  bool boolean = false;             ///< Bool
  std::string text;                 ///< String: the decoded text; Number: the literal
  std::vector<JsonValue> items;     ///< Array
  std::vector<JsonMember> members;  ///< Object, in document order, repeated keys kept
};

struct JsonMember {
  std::string key;
  JsonPosition key_where;
  JsonValue value;
};

/// Reads one JSON document (RFC 8259). Refuses a leading byte-order mark, text that isn't UTF-8,
/// control characters inside strings, lone surrogate escapes, anything after the value, and
/// nesting deeper than `max_json_depth`.
Result<JsonValue, JsonError> parse_json(std::string_view text);

/// Deepest nesting of arrays and objects read: far beyond any reply we read, and a bound on the
/// reader's recursion.
inline constexpr std::size_t max_json_depth = 64;

/// Reads the fields of one JSON object as a record named `form` (e.g. "struct TokenResponse").
/// A field named twice is an error; fields it isn't asked about are ignored.
class JsonRecord {
 public:
  /// Fails with "invalid type: {kind}, expected {form}" when the value isn't an object.
  static Result<JsonRecord, JsonError> open(const JsonValue& value, std::string_view form);

  /// The field's value, none when absent; "duplicate field `{}`" when it appears twice.
  Result<const JsonValue*, JsonError> find(std::string_view field) const;

  /// A string that must be there: "missing field `{}`" when absent.
  Result<std::string, JsonError> required_string(std::string_view field) const;
  /// A string that may be absent or null.
  Result<std::optional<std::string>, JsonError> optional_string(std::string_view field) const;
  /// A string whose absence means the empty text.
  Result<std::string, JsonError> string_or_empty(std::string_view field) const;
  /// A whole number from 0 to 2^64-1 that must be there; a fraction or a sign is an error.
  Result<std::uint64_t, JsonError> required_unsigned(std::string_view field) const;
  /// A boolean whose absence means false.
  Result<bool, JsonError> bool_or_false(std::string_view field) const;
  /// An object that may be absent or null.
  Result<std::optional<JsonRecord>, JsonError> optional_record(std::string_view field,
                                                               std::string_view form) const;

  /// Where the object's closing brace stands.
  JsonPosition end() const { return object_->end; }

 private:
  explicit JsonRecord(const JsonValue& object) : object_(&object) {}
  const JsonValue* object_;
};

/// A JSON number read as a whole unsigned number; none for a sign, fraction, exponent or
/// overflow.
std::optional<std::uint64_t> json_unsigned(const JsonValue& value);

/// "a string", "an object" and so on, for messages.
std::string_view json_kind_name(JsonKind kind);

}  // namespace velmora::google
