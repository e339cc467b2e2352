/*
 * Tests the strict JSON reader parse_json and the JsonRecord field accessors built on its values.
 * parse_json reports errors at a line and a column counted in characters. A successful parse gives
 * values that carry a kind, their text, members or items, and start and end positions.
 * JsonRecord::open wraps a parsed object under a type name that appears in error texts, and its
 * accessors report missing, duplicate and mistyped fields at their places in the source.
 */
#include "google/json_reader.hpp"

#include <gtest/gtest.h>

namespace velmora::google {
namespace {

TEST(JsonReader, RefusesMalformedTextNamingLineAndColumn) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Worked columns: in "columns count characters" each of the two two-byte characters counts once,
  // so '?' falls at column 8. "leading zero" reads 0 and stops at column 2. "too deep" fails on
  // the 65th '[', so 64 levels is the limit.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "the text begins with a byte-order mark at line 1 column 1"},
      {"empty", "", "unexpected end of the text at line 1 column 1"},
      {"trailing", "{} x", "trailing characters at line 1 column 4"},
      {"second line", "{\n  \"a\": tru\n}", "expected a value at line 2 column 8"},
      {"columns count characters", "[\"\xC3\xA9\xC3\xA9\", ?]",
       "expected a value at line 1 column 8"},
      {"raw control character", "\"a\tb\"", "control character in a string at line 1 column 3"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 4"},
      {"lone high surrogate", R"("\ud800x")", "lone surrogate in a string at line 1 column 4"},
      {"lone low surrogate", R"("\udc00")", "lone surrogate in a string at line 1 column 4"},
      {"not UTF-8", "\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"leading zero", "01", "trailing characters at line 1 column 2"},
      {"bare minus", "-", "unexpected end of the text at line 1 column 2"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"missing comma", R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {"unquoted key", R"({a:1})", "expected a string key at line 1 column 2"},
      {"cut off", R"({"a":[1,)", "unexpected end of the text at line 1 column 9"},
      {"too deep", std::string(65, '[') + std::string(65, ']'),
       "nesting deeper than 64 at line 1 column 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must fail with exactly the expected message.
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(describe(parsed.error()), c.error);
  }
}

TEST(JsonReader, ReadsValuesEscapesAndNesting) {
  // The surrogate pair escape is joined into one four-byte UTF-8 character. The object plus 63
  // arrays makes a depth of exactly 64, which is allowed.
  auto parsed = parse_json(
      " {\"s\": \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\", \"n\": -1.5e3,"
      " \"l\": [true, false, null, {}], \"deep\": " +
      std::string(63, '[') + std::string(63, ']') + "}\n");
  ASSERT_TRUE(parsed) << describe(parsed.error());
  ASSERT_EQ(parsed->kind, JsonKind::Object);
  ASSERT_EQ(parsed->members.size(), 4u);
  EXPECT_EQ(parsed->members[0].value.text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(parsed->members[1].value.kind, JsonKind::Number);
  // A number keeps its source text rather than being converted.
  EXPECT_EQ(parsed->members[1].value.text, "-1.5e3");
  const auto& list = parsed->members[2].value;
  ASSERT_EQ(list.items.size(), 4u);
  EXPECT_TRUE(list.items[0].boolean);
  EXPECT_EQ(list.items[2].kind, JsonKind::Null);
  EXPECT_EQ(list.items[3].kind, JsonKind::Object);

  auto positions = parse_json("[1,\n {  }]");
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->items[1].where.line, 2u);
  EXPECT_EQ(positions->items[1].where.column, 2u);
  EXPECT_EQ(positions->items[1].end.column, 5u);
  EXPECT_EQ(positions->end.column, 6u);
}

TEST(JsonRecord, ReportsMissingDuplicateAndMistypedFields) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A missing field is reported at the object's end. A duplicate is reported at the second key,
  // column 12. A wrong type is reported at the value, column 7.
  const Case cases[] = {
      {"not an object", "[1]", "invalid type: an array, expected struct Thing at line 1 column 1"},
      {"missing", "{\n  \"b\": 1\n}", "missing field `a` at line 3 column 1"},
      {"duplicate", R"({"a": "x", "a": "y"})", "duplicate field `a` at line 1 column 12"},
      {"wrong type", R"({"a": 5})",
       "invalid type for field `a`: a number, expected a string at line 1 column 7"},
      {"null for a required string", R"({"a": null})",
       "invalid type for field `a`: null, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed);
    auto record = JsonRecord::open(*parsed, "struct Thing");
    // The error comes either from open, when the value isn't an object, or from required_string.
    auto error = record ? record->required_string("a").error() : record.error();
    EXPECT_EQ(describe(error), c.error);
  }
}

TEST(JsonRecord, ReadsOptionalUnsignedAndBooleanFields) {
  auto parsed =
      parse_json(R"({"s": null, "u": 18446744073709551615, "neg": -1, "frac": 1.0, "exp": 1e3,)"
                 R"( "big": 18446744073709551616, "t": true, "x": {"x": 1}, "x2": 3})");
  ASSERT_TRUE(parsed);
  auto record = JsonRecord::open(*parsed, "struct Thing");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->optional_string("s"), std::nullopt);
  EXPECT_EQ(*record->optional_string("absent"), std::nullopt);
  EXPECT_EQ(*record->string_or_empty("absent"), "");
  EXPECT_EQ(*record->required_unsigned("u"), UINT64_MAX);
  for (const char* bad : {"neg", "frac", "exp", "big"}) {
    SCOPED_TRACE(bad);
    auto number = record->required_unsigned(bad);
    ASSERT_FALSE(number);
    EXPECT_NE(describe(number.error()).find("expected an unsigned integer"), std::string::npos);
  }
  EXPECT_TRUE(*record->bool_or_false("t"));
  EXPECT_FALSE(*record->bool_or_false("absent"));
  // Only an absent field reads as false; a field of the wrong type is an error.
  EXPECT_FALSE(record->bool_or_false("u"));
  // Unknown fields, nested ones included, are never looked at.
  EXPECT_TRUE(record->optional_record("x", "struct X"));
  EXPECT_FALSE(record->optional_record("x2", "struct X"));
}

}  // namespace
}  // namespace velmora::google
