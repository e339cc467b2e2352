/*
 * Converts between plain Values and the engine's Variants through the installed interface
 * functions. to_variant builds an engine value from a Value checked against its declared type,
 * making each container empty and then filling it. argument_from_variant copies or strictly
 * converts an incoming Variant to the declared type and reads it back with read_exact. from_typed,
 * write_typed and write_variant do the same for the raw typed pointers and Variant slots the
 * engine passes. Temporaries live in OwnedVariants, so each is destroyed on every return path. A
 * refused container call or a result of another type than declared is fatal, while an
 * unconvertible argument yields nullopt.
 */
#include "gdext/variant.hpp"

#include <cstring>
#include <string>

#include "base/fatal.hpp"
#include "gdext/functions.hpp"
#include "gdext/names.hpp"

namespace gdext {
namespace {

// from_plain hands the engine the address of a Color, so the struct must match the engine's layout
// of four floats, with a at offset 12.
static_assert(sizeof(Color) == abi::color_bytes && offsetof(Color, a) == 12,
              "Color is four floats r, g, b, a");
// Bool values pass through from_plain and plain_from_variant by address, so they must be exactly
// one byte.
static_assert(sizeof(std::int64_t) == 8 && sizeof(double) == 8 && sizeof(Bool) == 1,
              "int, float and bool travel as int64_t, double and one byte");

VariantType engine_type(Type type) {
  // Type uses the engine's variant type numbers, so the cast is the whole mapping.
  return static_cast<VariantType>(type);
}

// Calls a method of the engine value in `self`; a refusal breaks the engine's own contract.
void call_method(VariantPtr self, std::string_view method, const ConstVariantPtr* args, Int count,
                 OwnedVariant& result) {
  // The StringName lives until this function returns, which is after the engine call.
  OwnedStringName name(method);
  CallError error{};
  result.rebuild(
      [&](VariantPtr r) { functions().variant_call(self, name.ptr(), args, count, r, &error); });
  if (error.error != call_ok) velmora::fatal("engine refused a container method");
}

std::int64_t container_size(VariantPtr self) {
  OwnedVariant result;
  call_method(self, "size", nullptr, 0, result);
  std::int64_t size = 0;
  // The size arrives as a Variant int and is copied out through the engine's int conversion.
  functions().get_variant_to_type_constructor(variant_int)(&size, result.ptr());
  return size;
}

void container_resize(VariantPtr self, std::size_t size) {
  OwnedVariant count;
  // The size_t passes through the integral constructor as an int64, which matches the declared
  // Int.
  to_variant(Value(size), Type::Int, count);
  ConstVariantPtr args[] = {count.ptr()};
  OwnedVariant result;
  // The resize result is discarded; only a refused call is checked.
  call_method(self, "resize", args, 1, result);
}

void construct_empty(Type type, OwnedVariant& out) {
  CallError error{};
  out.rebuild([&](VariantPtr r) {
    functions().variant_construct(engine_type(type), r, nullptr, 0, &error);
  });
  if (error.error != call_ok) velmora::fatal("engine refused an empty container");
}

void* internal(Type type, OwnedVariant& v) {
  return functions().variant_get_ptr_internal_getter(engine_type(type))(v.ptr());
}

// plain is a by-value copy, so its address stays valid for the constructor call inside the lambda.
template <class T>
void from_plain(Type type, T plain, OwnedVariant& out) {
  out.rebuild([&](VariantPtr r) {
    functions().get_variant_from_type_constructor(engine_type(type))(r, &plain);
  });
}

void dictionary_to_variant(const Dictionary& dict, OwnedVariant& out) {
  construct_empty(Type::Dictionary, out);
  for (const auto& [key, item] : dict) {
    OwnedVariant k;
    OwnedVariant v;
    to_variant(Value(key), Type::String, k);
    // A declared Nil accepts any item type, so nested values keep their own types.
    to_variant(item, Type::Nil, v);
    Bool valid = 0;
    functions().variant_set_keyed(out.ptr(), k.ptr(), v.ptr(), &valid);
    // valid starts at 0 and only the engine's write can change it, so a refused key is fatal.
    if (!valid) velmora::fatal("engine refused a dictionary key");
  }
}

void array_to_variant(const Array& items, OwnedVariant& out) {
  construct_empty(Type::Array, out);
  // Resizing first makes every index from 0 to size minus 1 name an existing slot.
  container_resize(out.ptr(), items.size());
  void* array = internal(Type::Array, out);
  for (std::size_t i = 0; i < items.size(); ++i) {
    OwnedVariant item;
    to_variant(items[i], Type::Nil, item);
    VariantPtr slot = functions().array_operator_index(array, static_cast<Int>(i));
    // The slot already holds a Variant, so it is destroyed before the copy is built in its place.
    functions().variant_destroy(slot);
    functions().variant_new_copy(slot, item.ptr());
  }
}

// Fills a packed array of plain elements; the engine keeps them contiguous.
template <class T, class Index>
void packed_to_variant(Type type, const std::vector<T>& items, Index index, OwnedVariant& out) {
  construct_empty(type, out);
  // An empty vector returns before resize and memcpy, so index 0 is never requested from an empty
  // array.
  if (items.empty()) return;
  container_resize(out.ptr(), items.size());
  // One copy of n elements from the address of element 0; for example, three floats copy 12 bytes.
  std::memcpy(index(internal(type, out), 0), items.data(), items.size() * sizeof(T));
}

void strings_to_variant(const Strings& items, OwnedVariant& out) {
  construct_empty(Type::PackedStringArray, out);
  if (items.empty()) return;
  container_resize(out.ptr(), items.size());
  void* array = internal(Type::PackedStringArray, out);
  for (std::size_t i = 0; i < items.size(); ++i) {
    StringPtr slot = functions().packed_string_array_operator_index(array, static_cast<Int>(i));
    // As with Array slots, the existing String is destroyed before a new one is built in place.
    destroy_value(variant_string, slot);
    construct_string(slot, items[i]);
  }
}

template <class T, class Index>
std::vector<T> packed_from_variant(Type type, OwnedVariant& v, Index index) {
  std::int64_t size = container_size(v.ptr());
  // A negative size gives an empty vector, and the copy is skipped.
  std::vector<T> items(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (!items.empty()) {
    std::memcpy(items.data(), index(internal(type, v), 0), items.size() * sizeof(T));
  }
  return items;
}

Strings strings_from_variant(OwnedVariant& v) {
  std::int64_t size = container_size(v.ptr());
  Strings items;
  void* array = internal(Type::PackedStringArray, v);
  for (std::int64_t i = 0; i < size; ++i) {
    items.push_back(read_string(functions().packed_string_array_operator_index_const(array, i)));
  }
  return items;
}

template <class T>
T plain_from_variant(Type type, OwnedVariant& v) {
  T plain{};
  functions().get_variant_to_type_constructor(engine_type(type))(&plain, v.ptr());
  return plain;
}

// Reads a Variant that holds exactly `type`, one of the types a parameter may have.
Value read_exact(OwnedVariant& v, Type type) {
  const Functions& fn = functions();
  switch (type) {
    case Type::Bool:
      // The engine's bool arrives as one byte, and any nonzero byte reads as true.
      return Value(plain_from_variant<Bool>(type, v) != 0);
    case Type::Int:
      return Value(plain_from_variant<std::int64_t>(type, v));
    case Type::Float:
      return Value(plain_from_variant<double>(type, v));
    case Type::String: {
      // The String is built in local storage by the engine's conversion, read, and destroyed
      // before the return.
      alignas(8) unsigned char string[abi::string_bytes];
      fn.get_variant_to_type_constructor(variant_string)(string, v.ptr());
      std::string text = read_string(string);
      destroy_value(variant_string, string);
      return Value(std::move(text));
    }
    case Type::PackedByteArray:
      return Value(
          packed_from_variant<std::uint8_t>(type, v, fn.packed_byte_array_operator_index_const));
    case Type::PackedFloat32Array:
      return Value(
          packed_from_variant<float>(type, v, fn.packed_float32_array_operator_index_const));
    case Type::PackedStringArray:
      return Value(strings_from_variant(v));
    // Nil, Color, Dictionary and Array are only written by this code; as parameters they reach
    // this fatal error.
    default:
      velmora::fatal("parameter of a type the binding doesn't read");
  }
}

}  // namespace

OwnedVariant::OwnedVariant() {
  // Each OwnedVariant starts as a nil Variant, so the destructor always has a constructed Variant
  // to destroy.
  functions().variant_new_nil(storage_);
}

OwnedVariant::~OwnedVariant() {
  destroy();
}

void OwnedVariant::destroy() {
  functions().variant_destroy(storage_);
}

void to_variant(const Value& value, Type declared, OwnedVariant& out) {
  // A nil result for a declared type becomes that type's default; for example, nil declared Int
  // sends 0. A nil declared Nil falls through and sends nil.
  if (value.is_nil() && declared != Type::Nil)
    return to_variant(default_value(declared), declared, out);
  // A declared Nil accepts any type; otherwise the types must match exactly, so an int for a
  // declared float is fatal rather than converted.
  if (declared != Type::Nil && value.type() != declared) {
    velmora::fatal("method result of another type than declared");
  }
  const Functions& fn = functions();
  switch (value.type()) {
    case Type::Nil:
      return out.rebuild([&](VariantPtr r) { fn.variant_new_nil(r); });
    case Type::Bool:
      return from_plain(Type::Bool, Bool{std::get<bool>(value.data)}, out);
    case Type::Int:
      return from_plain(Type::Int, std::get<std::int64_t>(value.data), out);
    case Type::Float:
      return from_plain(Type::Float, std::get<double>(value.data), out);
    case Type::Color:
      return from_plain(Type::Color, std::get<Color>(value.data), out);
    case Type::String: {
      // text lives until this case returns, which is after the engine's String constructor has
      // read it.
      OwnedString text(std::get<std::string>(value.data));
      return out.rebuild([&](VariantPtr r) {
        fn.get_variant_from_type_constructor(variant_string)(r, text.ptr());
      });
    }
    case Type::Dictionary:
      return dictionary_to_variant(std::get<Dictionary>(value.data), out);
    case Type::Array:
      return array_to_variant(std::get<Array>(value.data), out);
    case Type::PackedByteArray:
      return packed_to_variant(Type::PackedByteArray, std::get<Bytes>(value.data),
                               fn.packed_byte_array_operator_index, out);
    case Type::PackedFloat32Array:
      return packed_to_variant(Type::PackedFloat32Array, std::get<Floats>(value.data),
                               fn.packed_float32_array_operator_index, out);
    case Type::PackedStringArray:
      return strings_to_variant(std::get<Strings>(value.data), out);
  }
}

std::optional<Value> argument_from_variant(ConstVariantPtr arg, Type declared) {
  const Functions& fn = functions();
  VariantType actual = fn.variant_get_type(arg);
  VariantType wanted = engine_type(declared);
  OwnedVariant held;
  if (actual == wanted) {
    held.rebuild([&](VariantPtr r) { fn.variant_new_copy(r, arg); });
  } else {
    // Only conversions the engine calls strict are attempted; the others are reported as
    // unconvertible.
    if (!fn.variant_can_convert_strict(actual, wanted)) return std::nullopt;
    CallError error{};
    held.rebuild([&](VariantPtr r) { fn.variant_construct(wanted, r, &arg, 1, &error); });
    // A construction that reports success but yields another type also counts as unconvertible.
    if (error.error != call_ok || fn.variant_get_type(held.ptr()) != wanted) return std::nullopt;
  }
  // held now holds exactly the declared type, as read_exact requires.
  return read_exact(held, declared);
}

Value from_typed(ConstTypePtr arg, Type type) {
  OwnedVariant held;
  held.rebuild([&](VariantPtr r) {
    functions().get_variant_from_type_constructor(engine_type(type))(r, const_cast<TypePtr>(arg));
  });
  return read_exact(held, type);
}

void write_typed(TypePtr dst, const Value& value, Type type) {
  OwnedVariant held;
  to_variant(value, type, held);
  // The new value is built before dst's old value is destroyed, so a fatal error in to_variant
  // leaves dst as it was.
  destroy_value(engine_type(type), dst);
  functions().get_variant_to_type_constructor(engine_type(type))(dst, held.ptr());
}

void write_variant(VariantPtr dst, const Value& value, Type type) {
  OwnedVariant held;
  to_variant(value, type, held);
  // A Variant slot follows the same order: build first, then destroy the old value and copy in the
  // new one.
  functions().variant_destroy(dst);
  functions().variant_new_copy(dst, held.ptr());
}

}  // namespace gdext
