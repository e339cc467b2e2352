/*
 * Turns JSON text into a JsonValue tree and then reads typed fields from it. Parser walks the text
 * once by recursive descent, keeping byte offset, line and column in step, so each value, key and
 * bracket records where it stands. Every error carries the position where it was found. JsonRecord
 * holds a pointer to an object node of that tree, so the parsed document must outlive every record
 * opened on it. Its getters all go through find, which scans every member so that a repeated key
 * is reported.
 */
#include "google/json_reader.hpp"

#include <charconv>

#include "base/rfc4648.hpp"
#include "base/utf8.hpp"
#include "google/unicode_text.hpp"

namespace velmora::google {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Builds a value of the given kind stamped with its start position; the caller fills in text,
// items or members.
JsonValue value_at(JsonKind kind, JsonPosition where) {
  JsonValue value;
  value.kind = kind;
  value.where = where;
  return value;
}

// A recursive-descent reader over the text that counts lines and columns as it goes.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The three byte-order-mark bytes are refused by name, since they would otherwise fail as
  // "expected a value". After the single value, only whitespace may remain.
  Result<JsonValue, JsonError> document() {
    if (text_.starts_with("\xEF\xBB\xBF")) return fail("the text begins with a byte-order mark");
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    if (pos_ < text_.size()) return fail("trailing characters");
    return value;
  }

 private:
  JsonPosition here() const { return {line_, column_}; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check; every caller tests at_end first or already knows a byte is there.
  char peek() const { return text_[pos_]; }

  // Moves past one byte; a column is one character, so continuation bytes don't count.
  void advance() {
    // Bytes of the form 10xxxxxx are UTF-8 continuation bytes, so "é" (two bytes) moves the column
    // by one. A newline starts the next line at column 1.
    unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;
    }
  }

  Unexpected<JsonError> fail(std::string message) const {
    return unexpected(JsonError{std::move(message), here()});
  }
  // Used where running out of text is the likelier cause, so a lone "-" at the end reports the end
  // rather than an invalid number.
  Unexpected<JsonError> fail_at_end_or(std::string message) const {
    return at_end() ? fail("unexpected end of the text") : fail(std::move(message));
  }

  void skip_space() {
    while (!at_end() && is_space(peek())) advance();
  }

  // depth counts the arrays and objects already open, and the outermost value is read at 0. The
  // bracket that would open level 65 is refused, so exactly max_json_depth levels are allowed.
  Result<JsonValue, JsonError> parse_value(std::size_t depth) {
    skip_space();
    if (at_end()) return fail("unexpected end of the text");
    char c = peek();
    if (c == '{' || c == '[') {
      if (depth >= max_json_depth) {
        return fail("nesting deeper than " + std::to_string(max_json_depth));
      }
      return c == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
    }
    if (c == '"') {
      JsonValue value = value_at(JsonKind::String, here());
      auto text = parse_string();
      if (!text) return unexpected(std::move(text.error()));
      value.text = std::move(*text);
      return value;
    }
    if (c == '-' || is_digit(c)) return parse_number();
    if (c == 't') return parse_word("true", JsonKind::Bool, true);
    if (c == 'f') return parse_word("false", JsonKind::Bool, false);
    if (c == 'n') return parse_word("null", JsonKind::Null, false);
    return fail("expected a value");
  }

  // The whole word is compared at once, so "tru" at the end of the text yields a shorter substring
  // and fails. boolean is set for null too, where it is false.
  Result<JsonValue, JsonError> parse_word(std::string_view word, JsonKind kind, bool truth) {
    JsonValue value = value_at(kind, here());
    value.boolean = truth;
    if (text_.substr(pos_, word.size()) != word) return fail("expected a value");
    for (std::size_t i = 0; i < word.size(); ++i) advance();
    return value;
  }

  // Checks the number grammar without converting. A leading 0 takes no further digits, so "01"
  // reads as 0 and the 1 then fails in the caller. The literal is kept for json_unsigned to
  // convert later.
  Result<JsonValue, JsonError> parse_number() {
    JsonValue value = value_at(JsonKind::Number, here());
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t first = pos_;
      while (!at_end() && is_digit(peek())) advance();
      return pos_ > first;
    };
    if (peek() == '-') advance();
    if (!at_end() && peek() == '0') {
      advance();
    } else if (!digits()) {
      return fail_at_end_or("invalid number");
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (!digits()) return fail_at_end_or("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digits()) return fail_at_end_or("invalid number");
    }
    value.text = std::string(text_.substr(start, pos_ - start));
    return value;
  }

  // Reads the four hex digits after "\u".
  std::optional<char32_t> read_hex4() {
    // pos_ never exceeds the text size, so the subtraction can't wrap; fewer than four bytes left
    // fails the escape.
    if (text_.size() - pos_ < 4) return std::nullopt;
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit_value(peek());
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<char32_t>(digit);
      advance();
    }
    return unit;
  }

  // Reads "\uXXXX", joining a surrogate pair; the backslash is already read.
  Result<char32_t, JsonError> read_unicode_escape() {
    // start is kept so that surrogate errors point at the first escape; bad hex digits report the
    // current position instead.
    JsonPosition start = here();
    auto unit = read_hex4();
    if (!unit) return fail("invalid escape");
    // A low surrogate on its own is refused; any unit outside D800–DFFF is returned as it is.
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      return unexpected(JsonError{"lone surrogate in a string", start});
    }
    if (*unit < 0xD800 || *unit > 0xDBFF) return *unit;
    if (text_.substr(pos_, 2) != "\\u") {
      return unexpected(JsonError{"lone surrogate in a string", start});
    }
    advance();
    advance();
    auto low = read_hex4();
    if (!low) return fail("invalid escape");
    if (*low < 0xDC00 || *low > 0xDFFF) {
      return unexpected(JsonError{"lone surrogate in a string", start});
    }
    return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
  }

  Result<char32_t, JsonError> read_escape() {
    if (at_end()) return fail("unexpected end of the text");
    char c = peek();
    advance();
    switch (c) {
      case '"':
        return U'"';
      case '\\':
        return U'\\';
      case '/':
        return U'/';
      case 'b':
        return U'\b';
      case 'f':
        return U'\f';
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 't':
        return U'\t';
      case 'u':
        return read_unicode_escape();
      default:
        return fail("invalid escape");
    }
  }

  // Escapes are written out as UTF-8 and raw bytes are copied unchanged; raw bytes below 0x20, tab
  // and newline included, are refused.
  Result<std::string, JsonError> parse_string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("unexpected end of the text");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        advance();
        auto escaped = read_escape();
        if (!escaped) return unexpected(std::move(escaped.error()));
        append_utf8(out, *escaped);
        continue;
      }
      // For a lead byte of 0x80 or above, next_code_point sets where the sequence ends or refuses
      // it. The bytes are copied whole and walked through advance so that line and column stay
      // right.
      std::size_t next = pos_;
      if (c >= 0x80 && !next_code_point(text_, next)) return fail("invalid UTF-8");
      if (c < 0x80) next = pos_ + 1;
      out.append(text_.substr(pos_, next - pos_));
      while (pos_ < next) advance();
    }
  }

  // The empty case is handled first because the loop demands a value after "[" and after every
  // comma, so "[1,]" fails at "]" with "expected a value".
  Result<JsonValue, JsonError> parse_array(std::size_t depth) {
    JsonValue value = value_at(JsonKind::Array, here());
    advance();
    skip_space();
    if (!at_end() && peek() == ']') {
      value.end = here();
      advance();
      return value;
    }
    for (;;) {
      auto item = parse_value(depth);
      if (!item) return item;
      value.items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return fail("unexpected end of the text");
      if (peek() == ']') break;
      if (peek() != ',') return fail("expected `,` or `]`");
      advance();
    }
    // end records the closing bracket's position before advance moves past it.
    value.end = here();
    advance();
    return value;
  }

  // Shaped like parse_array. Members keep document order and duplicate keys are stored, leaving
  // JsonRecord::find to reject them.
  Result<JsonValue, JsonError> parse_object(std::size_t depth) {
    JsonValue value = value_at(JsonKind::Object, here());
    advance();
    skip_space();
    if (!at_end() && peek() == '}') {
      value.end = here();
      advance();
      return value;
    }
    for (;;) {
      skip_space();
      // This check also rejects a trailing comma such as {"a":1,} at the brace.
      if (at_end() || peek() != '"') return fail_at_end_or("expected a string key");
      JsonMember member;
      member.key_where = here();
      auto key = parse_string();
      if (!key) return unexpected(std::move(key.error()));
      member.key = std::move(*key);
      skip_space();
      if (at_end() || peek() != ':') return fail_at_end_or("expected `:`");
      advance();
      auto item = parse_value(depth);
      if (!item) return item;
      member.value = std::move(*item);
      value.members.push_back(std::move(member));
      skip_space();
      if (at_end()) return fail("unexpected end of the text");
      if (peek() == '}') break;
      if (peek() != ',') return fail("expected `,` or `}`");
      advance();
    }
    value.end = here();
    advance();
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

std::string quoted(std::string_view field) {
  return "`" + std::string(field) + "`";
}

// Yields, for example, "invalid type for field `kid`: a number, expected a string", placed at the
// value's first character.
JsonError wrong_type(std::string_view field, const JsonValue& value, std::string_view expected) {
  return {"invalid type for field " + quoted(field) + ": " +
              std::string(json_kind_name(value.kind)) + ", expected " + std::string(expected),
          value.where};
}

}  // namespace

std::string describe(const JsonError& error) {
  if (error.where.line == 0) return error.message;
  return error.message + " at line " + std::to_string(error.where.line) + " column " +
         std::to_string(error.where.column);
}

Result<JsonValue, JsonError> parse_json(std::string_view text) {
  return Parser(text).document();
}

std::string_view json_kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "a boolean";
    case JsonKind::Number:
      return "a number";
    case JsonKind::String:
      return "a string";
    case JsonKind::Array:
      return "an array";
    case JsonKind::Object:
      return "an object";
  }
  return "a value";
}

// from_chars into an unsigned type takes no sign, stops at "." or "e", and reports overflow. So
// -1, 1.0, 1e3 and 18446744073709551616 all give none, through the error or the leftover text.
std::optional<std::uint64_t> json_unsigned(const JsonValue& value) {
  if (value.kind != JsonKind::Number) return std::nullopt;
  const std::string& text = value.text;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Keeps only a pointer to value, which must stay alive and unmoved while the record is used.
Result<JsonRecord, JsonError> JsonRecord::open(const JsonValue& value, std::string_view form) {
  if (value.kind != JsonKind::Object) {
    return unexpected(JsonError{"invalid type: " + std::string(json_kind_name(value.kind)) +
                                    ", expected " + std::string(form),
                                value.where});
  }
  return JsonRecord(value);
}

// Doesn't stop at the first match, so a second copy is reported at its own key. An absent field
// gives a null pointer, not an error.
Result<const JsonValue*, JsonError> JsonRecord::find(std::string_view field) const {
  const JsonValue* found = nullptr;
  for (const auto& member : object_->members) {
    if (member.key != field) continue;
    if (found) return unexpected(JsonError{"duplicate field " + quoted(field), member.key_where});
    found = &member.value;
  }
  return found;
}

Result<std::string, JsonError> JsonRecord::required_string(std::string_view field) const {
  auto value = find(field);
  if (!value) return unexpected(std::move(value.error()));
  // A missing field has no place of its own, so it is placed at the object's closing brace.
  if (!*value) return unexpected(JsonError{"missing field " + quoted(field), end()});
  if ((*value)->kind != JsonKind::String) return unexpected(wrong_type(field, **value, "a string"));
  return (*value)->text;
}

Result<std::optional<std::string>, JsonError> JsonRecord::optional_string(
    std::string_view field) const {
  auto value = find(field);
  if (!value) return unexpected(std::move(value.error()));
  // null counts as absent here, unlike in string_or_empty and bool_or_false, where null is a type
  // error.
  if (!*value || (*value)->kind == JsonKind::Null) return std::optional<std::string>{};
  if ((*value)->kind != JsonKind::String) return unexpected(wrong_type(field, **value, "a string"));
  return std::optional<std::string>{(*value)->text};
}

Result<std::string, JsonError> JsonRecord::string_or_empty(std::string_view field) const {
  auto value = find(field);
  if (!value) return unexpected(std::move(value.error()));
  if (!*value) return std::string();
  if ((*value)->kind != JsonKind::String) return unexpected(wrong_type(field, **value, "a string"));
  return (*value)->text;
}

Result<std::uint64_t, JsonError> JsonRecord::required_unsigned(std::string_view field) const {
  auto value = find(field);
  if (!value) return unexpected(std::move(value.error()));
  if (!*value) return unexpected(JsonError{"missing field " + quoted(field), end()});
  auto number = json_unsigned(**value);
  if (!number) {
    std::string_view found = json_kind_name((*value)->kind);
    // Separates a number that json_unsigned refuses, such as 3.5 or -2, from a value of another
    // kind.
    if ((*value)->kind == JsonKind::Number) found = "a number that isn't a whole one up to 2^64-1";
    return unexpected(JsonError{"invalid type for field " + quoted(field) + ": " +
                                    std::string(found) + ", expected an unsigned integer",
                                (*value)->where});
  }
  return *number;
}

Result<bool, JsonError> JsonRecord::bool_or_false(std::string_view field) const {
  auto value = find(field);
  if (!value) return unexpected(std::move(value.error()));
  if (!*value) return false;
  if ((*value)->kind != JsonKind::Bool) return unexpected(wrong_type(field, **value, "a boolean"));
  return (*value)->boolean;
}

Result<std::optional<JsonRecord>, JsonError> JsonRecord::optional_record(
    std::string_view field, std::string_view form) const {
  auto value = find(field);
  if (!value) return unexpected(std::move(value.error()));
  if (!*value || (*value)->kind == JsonKind::Null) return std::optional<JsonRecord>{};
  if ((*value)->kind != JsonKind::Object) return unexpected(wrong_type(field, **value, form));
  // The nested record points into the same document and shares its lifetime rule.
  return std::optional<JsonRecord>{JsonRecord(**value)};
}

}  // namespace velmora::google
