#pragma once
// Plain C++ values for what crosses between scripts and the extension's methods. Method bodies
// read and return these; the binding turns them into the engine's values and back, so the
// bodies run and are tested without an engine.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace gdext {

/// The engine types a method may take or give, with the engine's numbers.
enum class Type : std::int32_t {
  Nil = 0,
  Bool = 1,
  Int = 2,
  Float = 3,
  String = 4,
  Color = 20,
  Dictionary = 27,
  Array = 28,
  PackedByteArray = 29,
  PackedFloat32Array = 32,
  PackedStringArray = 34,
};

/// The engine's name of a type ("String", "PackedByteArray").
std::string_view type_name(Type type);

struct Color {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 1;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Value;
/// An untyped engine Array.
using Array = std::vector<Value>;
/// An engine Dictionary with String keys, in insertion order.
using Dictionary = std::vector<std::pair<std::string, Value>>;
using Bytes = std::vector<std::uint8_t>;
using Floats = std::vector<float>;
using Strings = std::vector<std::string>;

/// One engine value; a String is UTF-8 text.
struct Value {
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Color, Dictionary, Array,
               Bytes, Floats, Strings>
      data;

  Value() = default;
  Value(bool v) : data(v) {}
  /// Any integer becomes the engine's 64-bit int; an unsigned value above its range keeps its
  /// bits and reads negative.
  template <std::integral T>
  requires(!std::is_same_v<T, bool>) Value(T v) : data(static_cast<std::int64_t>(v)) {}
  Value(double v) : data(v) {}
  Value(std::string v) : data(std::move(v)) {}
  Value(std::string_view v) : data(std::string(v)) {}
  Value(const char* v) : data(std::string(v)) {}
  Value(Color v) : data(v) {}
  Value(Dictionary v) : data(std::move(v)) {}
  Value(Array v) : data(std::move(v)) {}
  Value(Bytes v) : data(std::move(v)) {}
  Value(Floats v) : data(std::move(v)) {}
  Value(Strings v) : data(std::move(v)) {}

  /// The engine type this value becomes.
  Type type() const;
  bool is_nil() const { return data.index() == 0; }
  friend bool operator==(const Value&, const Value&) = default;
};

/// The value an engine type starts as: nil, false, 0, 0.0, "", Color(0, 0, 0, 1) or an empty
/// container.
Value default_value(Type type);

/// A method's arguments, already checked against the declared types.
struct Args {
  std::span<const Value> values;

  const std::string& text(std::size_t i) const;
  std::int64_t integer(std::size_t i) const;
  bool flag(std::size_t i) const;
  const Bytes& bytes(std::size_t i) const;
  const Floats& floats(std::size_t i) const;
  const Strings& texts(std::size_t i) const;
};

}  // namespace gdext
