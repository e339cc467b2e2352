/*
 * Gives the plain Value its engine type numbers, names and starting values, and reads typed method
 * arguments. type() maps the variant's alternative index to a Type through a table kept in
 * alternative order. default_value builds the starting value each Type names. Each Args accessor
 * fetches one argument as the exact alternative the dispatcher already checked, and stops with a
 * fatal error on an index past the end or on another alternative.
 */
#include "gdext/value.hpp"

#include <iterator>

#include "base/fatal.hpp"

namespace gdext {
namespace {

// Reads argument `i` as T; the dispatcher checked the types, so a mismatch is a broken invariant.
template <class T>
const T& argument_as(std::span<const Value> values, std::size_t i) {
  // Example: with two values, an index of 2 is fatal.
  if (i >= values.size()) velmora::fatal("method argument index out of range");
  // get_if yields null for any other alternative and no conversion is tried, so an int read
  // through flag is fatal rather than read as true.
  const T* found = std::get_if<T>(&values[i].data);
  if (!found) velmora::fatal("method argument of another type than declared");
  return *found;
}

}  // namespace

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Nil:
      return "Nil";
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "int";
    case Type::Float:
      return "float";
    case Type::String:
      return "String";
    case Type::Color:
      return "Color";
    case Type::Dictionary:
      return "Dictionary";
    case Type::Array:
      return "Array";
    case Type::PackedByteArray:
      return "PackedByteArray";
    case Type::PackedFloat32Array:
      return "PackedFloat32Array";
    case Type::PackedStringArray:
      return "PackedStringArray";
  }
  // Reached only for a number outside the listed enumerators, such as one cast from an engine type
  // number not listed.
  return "unknown";
}

Type Value::type() const {
  // The entries must follow the order of the alternatives in Value::data: index 0 (monostate) is
  // Nil and index 4 (std::string) is String, so reordering either list breaks every type() result.
  static constexpr Type by_index[] = {Type::Nil,
                                      Type::Bool,
                                      Type::Int,
                                      Type::Float,
                                      Type::String,
                                      Type::Color,
                                      Type::Dictionary,
                                      Type::Array,
                                      Type::PackedByteArray,
                                      Type::PackedFloat32Array,
                                      Type::PackedStringArray};
  // This checks only the count, not the order.
  static_assert(std::size(by_index) == std::variant_size_v<decltype(data)>);
  return by_index[data.index()];
}

Value default_value(Type type) {
  switch (type) {
    case Type::Nil:
      return Value();
    case Type::Bool:
      return Value(false);
    case Type::Int:
      return Value(std::int64_t{0});
    case Type::Float:
      return Value(0.0);
    case Type::String:
      return Value(std::string());
    case Type::Color:
      // Color's member defaults give alpha 1, so the default is opaque black.
      return Value(Color{});
    case Type::Dictionary:
      return Value(Dictionary{});
    case Type::Array:
      return Value(Array{});
    case Type::PackedByteArray:
      return Value(Bytes{});
    case Type::PackedFloat32Array:
      return Value(Floats{});
    case Type::PackedStringArray:
      return Value(Strings{});
  }
  // Same fallback as type_name for numbers outside the enum.
  return Value();
}

const std::string& Args::text(std::size_t i) const {
  return argument_as<std::string>(values, i);
}
std::int64_t Args::integer(std::size_t i) const {
  return argument_as<std::int64_t>(values, i);
}
bool Args::flag(std::size_t i) const {
  return argument_as<bool>(values, i);
}
const Bytes& Args::bytes(std::size_t i) const {
  return argument_as<Bytes>(values, i);
}
const Floats& Args::floats(std::size_t i) const {
  return argument_as<Floats>(values, i);
}
const Strings& Args::texts(std::size_t i) const {
  return argument_as<Strings>(values, i);
}

}  // namespace gdext
