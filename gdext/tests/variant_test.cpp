/*
 * Tests how the binding converts between its Value type and the fake editor's Variants and typed
 * values: reading arguments, writing results, applying the engine's strict conversion rules and
 * turning nil into defaults. Every test runs under FakeEngineTest. Its TearDown fails the test if
 * any model value is still alive or if a misuse was recorded. For that reason, each fake Variant
 * and typed value built here with make_variant or make_typed is destroyed explicitly before the
 * test ends.
 */
#include "gdext/variant.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/fake_engine_test.hpp"

namespace gdext {
namespace {

namespace fake = velmora::testing::fake;

using VariantTest = velmora::testing::FakeEngineTest;

// One named case. type is both the declared parameter type and, cast to an int, the engine tag
// passed to make_typed.
struct Typed {
  const char* name;
  Value value;
  Type type;
};

// A value of each parameter type, with the edges a script can pass.
std::vector<Typed> parameter_values() {
  // The int limits check that no bits are lost. The multibyte and embedded-NUL texts check that
  // length comes from the size, not a terminator. The empty containers cover zero-length paths.
  return {
      {"true", Value(true), Type::Bool},
      {"false", Value(false), Type::Bool},
      {"negative int", Value(-5), Type::Int},
      {"smallest int", Value(std::numeric_limits<std::int64_t>::min()), Type::Int},
      {"largest int", Value(std::numeric_limits<std::int64_t>::max()), Type::Int},
      {"float", Value(1.5), Type::Float},
      {"text with non-ASCII", Value("h\xC3\xA9llo \xE2\x82\xAC"), Type::String},
      {"empty text", Value(""), Type::String},
      {"text with a NUL inside", Value(std::string("a\0b", 3)), Type::String},
      {"bytes", Value(Bytes{0, 255, 7}), Type::PackedByteArray},
      {"no bytes", Value(Bytes{}), Type::PackedByteArray},
      {"floats", Value(Floats{1.5f, -2.0f, 0.0f}), Type::PackedFloat32Array},
      {"no floats", Value(Floats{}), Type::PackedFloat32Array},
      {"texts", Value(Strings{"a", "\xC3\xBC", ""}), Type::PackedStringArray},
      {"no texts", Value(Strings{}), Type::PackedStringArray},
  };
}

// Each value is passed both ways a script can pass it: as a Variant for dynamic calls and as a raw
// typed value for pointer calls. Both must read back equal.
TEST_F(VariantTest, ParametersReadBackThroughVariantsAndTypedValues) {
  for (const Typed& c : parameter_values()) {
    SCOPED_TRACE(c.name);
    fake::Variant v = fake::make_variant(c.value);
    EXPECT_EQ(argument_from_variant(&v, c.type), c.value);
    fake::destroy_variant(v);
    fake::Typed t = fake::make_typed(c.value, static_cast<std::int32_t>(c.type));
    EXPECT_EQ(from_typed(t.raw, c.type), c.value);
    fake::destroy_typed(t);
  }
}

// An expected nullopt means the argument is rejected. A float 2.9 for an int reads as 2, and an
// int 0 for a bool reads as false. An Array converts to a packed array only when every element
// fits the element type.
TEST_F(VariantTest, ArgumentsOfOtherTypesConvertOnlyAsTheEngineAllows) {
  struct Case {
    const char* name;
    fake::Variant arg;
    Type declared;
    std::optional<Value> expected;
  };
  Case cases[] = {
      {"StringName for String", fake::make_string_name_variant("res://a.gd"), Type::String,
       Value("res://a.gd")},
      {"float for int", fake::make_variant(Value(2.9)), Type::Int, Value(2)},
      {"int for float", fake::make_variant(Value(3)), Type::Float, Value(3.0)},
      {"int for bool", fake::make_variant(Value(0)), Type::Bool, Value(false)},
      {"Array of ints for bytes", fake::make_variant(Value(Array{Value(1), Value(2)})),
       Type::PackedByteArray, Value(Bytes{1, 2})},
      {"Array of texts for texts", fake::make_variant(Value(Array{Value("a")})),
       Type::PackedStringArray, Value(Strings{"a"})},
      {"nil for String", fake::make_variant(Value()), Type::String, std::nullopt},
      {"int for String", fake::make_variant(Value(7)), Type::String, std::nullopt},
      {"String for int", fake::make_variant(Value("7")), Type::Int, std::nullopt},
      {"Array of texts for bytes", fake::make_variant(Value(Array{Value("a")})),
       Type::PackedByteArray, std::nullopt},
      {"bytes for texts", fake::make_variant(Value(Bytes{1})), Type::PackedStringArray,
       std::nullopt},
      {"Dictionary for floats", fake::make_variant(Value(Dictionary{})), Type::PackedFloat32Array,
       std::nullopt},
  };
  // Each case's Variant is destroyed after its check, whether or not it converted, since the cases
  // array owns them.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(argument_from_variant(&c.arg, c.declared), c.expected);
    fake::destroy_variant(c.arg);
  }
}

// Nests a Dictionary inside two Arrays and reuses one Dictionary twice. read_variant must return
// the same structure with keys in their original order, which works because model dictionaries
// keep insertion order.
TEST_F(VariantTest, ResultsKeepNestingKeyOrderAndTypes) {
  Dictionary peer = {
      {"id", Value(3)}, {"name", Value("Ann")}, {"color", Value(Color{0.2f, 0.4f, 0.6f, 1.0f})}};
  Dictionary event = {
      {"type", Value("roster")},
      {"peers", Value(Array{Value(peer), Value(peer)})},
      {"ok", Value(true)},
      {"ms", Value(12.5)},
      {"paths", Value(Strings{"res://a.gd", "res://b.tscn"})},
      {"data", Value(Bytes{1, 2, 3})},
      {"flat", Value(Floats{0.5f})},
      {"empty", Value(Dictionary{})},
      {"nothing", Value()},
  };
  Value value(Array{Value(event), Value(Array{})});
  OwnedVariant v;
  to_variant(value, Type::Array, v);
  auto* held = static_cast<fake::Variant*>(v.ptr());
  EXPECT_EQ(fake::variant_type(*held), variant_array);
  EXPECT_EQ(fake::read_variant(*held), value);
}

// A nil Value given a declared type must become a Variant tagged with that type and holding
// default_value(type), not a nil Variant.
TEST_F(VariantTest, NilResultsBecomeTheDeclaredTypesDefault) {
  const Type types[] = {Type::Bool,
                        Type::Int,
                        Type::Float,
                        Type::String,
                        Type::Color,
                        Type::Dictionary,
                        Type::Array,
                        Type::PackedByteArray,
                        Type::PackedFloat32Array,
                        Type::PackedStringArray};
  for (Type type : types) {
    SCOPED_TRACE(std::string(type_name(type)));
    OwnedVariant v;
    to_variant(Value(), type, v);
    auto* held = static_cast<fake::Variant*>(v.ptr());
    EXPECT_EQ(fake::variant_type(*held), static_cast<std::int32_t>(type));
    EXPECT_EQ(fake::read_variant(*held), default_value(type));
  }
}

// Each result is written into a slot that already holds a value. For the typed slot that value is
// the type's default; for the Variant it is a packed string array. write_variant must therefore
// replace both tag and payload, and the old text must be freed, or TearDown's live counts fail.
TEST_F(VariantTest, WritingResultsReplacesWhatTheCallerHeld) {
  const Typed cases[] = {
      {"bool", Value(true), Type::Bool},
      {"int", Value(-9), Type::Int},
      {"String", Value("new"), Type::String},
      {"Dictionary", Value(Dictionary{{"k", Value("v")}}), Type::Dictionary},
      {"Array", Value(Array{Value("x")}), Type::Array},
      {"bytes", Value(Bytes{9}), Type::PackedByteArray},
      {"floats", Value(Floats{9.0f}), Type::PackedFloat32Array},
      {"texts", Value(Strings{"n"}), Type::PackedStringArray},
  };
  for (const Typed& c : cases) {
    SCOPED_TRACE(c.name);
    auto type = static_cast<std::int32_t>(c.type);
    fake::Typed slot = fake::make_typed(Value(), type);
    write_typed(slot.raw, c.value, c.type);
    EXPECT_EQ(fake::read_typed(slot), c.value);
    fake::destroy_typed(slot);
    fake::Variant held = fake::make_variant(Value(Strings{"old"}));
    write_variant(&held, c.value, c.type);
    EXPECT_EQ(fake::variant_type(held), type);
    EXPECT_EQ(fake::read_variant(held), c.value);
    fake::destroy_variant(held);
  }
}

// A Value of another kind than the declared result type ends the process. EXPECT_DEATH runs the
// call in a child process and matches the message.
TEST_F(VariantTest, AResultOfAnotherTypeThanDeclaredIsFatal) {
  OwnedVariant v;
  EXPECT_DEATH(to_variant(Value(5), Type::String, v), "another type than declared");
}

}  // namespace
}  // namespace gdext
