// The fake editor's conversions: plain values to and from its Variants and typed values, and
// the engine's strict argument conversions.

#include <cstring>
#include <ostream>

#include "fake_values.hpp"

namespace velmora::testing::fake {
namespace {

template <class T>
T& as(void* payload) {
  return *static_cast<T*>(payload);
}

// Fills an uninitialized payload of `type` with `value` (nil: the type's default).
void fill_payload(std::int32_t type, void* payload, const gdext::Value& value) {
  // The type's default is built first, so a nil value leaves the default, and every later branch
  // writes into an already constructed payload.
  make_default(type, payload);
  if (value.is_nil()) return;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          // A bool is stored as a single byte: 1 for true, 0 for false.
          as<std::uint8_t>(payload) = v ? 1 : 0;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          as<T>(payload) = v;
        } else if constexpr (std::is_same_v<T, gdext::Color>) {
          std::memcpy(payload, &v, sizeof v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          *as<std::string*>(payload) = v;
        } else if constexpr (std::is_same_v<T, gdext::Dictionary>) {
          // Each key becomes a String Variant. The temporary key and value Variants are destroyed
          // right after dictionary_set.
          for (const auto& [key, item] : v) {
            Variant k = make_variant(gdext::Value(key));
            Variant i = make_variant(item);
            dictionary_set(payload, k, i);
            destroy_variant(k);
            destroy_variant(i);
          }
        } else if constexpr (std::is_same_v<T, gdext::Array>) {
          // The container is resized first, then each element slot is assigned a freshly made
          // Variant.
          container_resize(type, payload, v.size());
          for (std::size_t n = 0; n < v.size(); ++n) {
            *static_cast<Variant*>(element(type, payload, static_cast<std::int64_t>(n))) =
                make_variant(v[n]);
          }
        } else if constexpr (std::is_same_v<T, gdext::Strings>) {
          container_resize(type, payload, v.size());
          for (std::size_t n = 0; n < v.size(); ++n) {
            **static_cast<std::string**>(element(type, payload, static_cast<std::int64_t>(n))) =
                v[n];
          }
        } else if constexpr (!std::is_same_v<T, std::monostate>) {  // bytes and floats
          container_resize(type, payload, v.size());
          if (!v.empty()) std::memcpy(element(type, payload, 0), v.data(), v.size() * sizeof v[0]);
        }
      },
      value.data);
}

gdext::Value read_payload(std::int32_t type, const void* from) {
  void* payload = const_cast<void*>(from);
  // Nil, scalars, strings, Dictionary and Array are read here. Every other type falls through to
  // the packed-array reads below.
  switch (type) {
    case variant_nil:
      return gdext::Value();
    case variant_bool:
      return gdext::Value(as<std::uint8_t>(payload) != 0);
    case variant_int:
      return gdext::Value(as<std::int64_t>(payload));
    case variant_float:
      return gdext::Value(as<double>(payload));
    case variant_color:
      return gdext::Value(as<gdext::Color>(payload));
    case variant_string:
    case variant_string_name:
      return gdext::Value(*as<std::string*>(payload));
    case variant_dictionary: {
      gdext::Dictionary dict;
      for (const auto& [k, v] : dictionary_items(payload)) {
        // Only String keys are expected, and any other key type is logged as misuse.
        if (k.type != variant_string) editor().misuse.push_back("dictionary key not a String");
        dict.emplace_back(std::get<std::string>(read_variant(k).data), read_variant(v));
      }
      return gdext::Value(std::move(dict));
    }
    case variant_array: {
      gdext::Array items;
      for (std::int64_t i = 0; i < container_size(type, payload); ++i) {
        items.push_back(read_variant(*static_cast<Variant*>(element(type, payload, i))));
      }
      return gdext::Value(std::move(items));
    }
    default:
      break;
  }
  // The remaining types are packed arrays: strings, bytes, and otherwise floats.
  std::int64_t size = container_size(type, payload);
  if (type == variant_packed_string_array) {
    gdext::Strings items;
    for (std::int64_t i = 0; i < size; ++i) {
      items.push_back(**static_cast<std::string**>(element(type, payload, i)));
    }
    return gdext::Value(std::move(items));
  }
  if (type == variant_packed_byte_array) {
    // An empty array yields a null pair, which builds an empty Bytes.
    auto* first = size ? static_cast<std::uint8_t*>(element(type, payload, 0)) : nullptr;
    return gdext::Value(gdext::Bytes(first, first + size));
  }
  auto* first = size ? static_cast<float*>(element(type, payload, 0)) : nullptr;
  return gdext::Value(gdext::Floats(first, first + size));
}

}  // namespace

Variant make_variant(const gdext::Value& value) {
  Variant v;
  // The Variant's type tag is the value's own type, so a nil value makes a nil Variant.
  v.type = static_cast<std::int32_t>(value.type());
  fill_payload(v.type, v.payload, value);
  return v;
}

Variant make_string_name_variant(const std::string& text) {
  Variant v;
  v.type = variant_string_name;
  make_default(v.type, v.payload);
  *as<std::string*>(v.payload) = text;
  return v;
}

gdext::Value read_variant(const Variant& variant) {
  return read_payload(variant.type, variant.payload);
}

Typed make_typed(const gdext::Value& value, std::int32_t type) {
  Typed t;
  t.type = type;
  fill_payload(type, t.raw, value);
  return t;
}

gdext::Value read_typed(const Typed& typed) {
  return read_payload(typed.type, typed.raw);
}

// Resets the handle after freeing, so a second destroy meets an empty Typed.
void destroy_typed(Typed& typed) {
  destroy_payload(typed.type, typed.raw);
  typed = Typed{};
}

// Models the engine's strict conversions: identical types, any pair of bool, int and float, String
// to and from StringName, and Array to the byte, float32 or string packed arrays. Bytes to
// PackedStringArray is refused, as the class database test expects.
bool converts_strictly(std::int32_t from, std::int32_t to) {
  if (from == to) return true;
  auto numeric = [](std::int32_t t) {
    return t == variant_bool || t == variant_int || t == variant_float;
  };
  if (numeric(from) && numeric(to)) return true;
  if ((from == variant_string && to == variant_string_name) ||
      (from == variant_string_name && to == variant_string)) {
    return true;
  }
  return from == variant_array &&
         (to == variant_packed_byte_array || to == variant_packed_float32_array ||
          to == variant_packed_string_array);
}

bool construct_from(std::int32_t to, const Variant& from, Variant& out) {
  // The output is reset first, so a refused conversion leaves a nil Variant.
  out = Variant{};
  if (!converts_strictly(from.type, to)) return false;
  gdext::Value value = read_variant(from);
  // Numbers pass through double. Float 2.9 to int gives 2, int 0 to bool gives false, and bool
  // true to float gives 1.0.
  if (to == variant_bool || to == variant_int || to == variant_float) {
    double number = std::visit(
        [](const auto& v) -> double {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                        std::is_same_v<T, double>) {
            return static_cast<double>(v);
          }
          return 0.0;
        },
        value.data);
    if (to == variant_bool) value = gdext::Value(number != 0);
    if (to == variant_int) value = gdext::Value(static_cast<std::int64_t>(number));
    if (to == variant_float) value = gdext::Value(number);
  }
  // An element of the wrong type refuses the whole conversion. Ints are narrowed to bytes, so 300
  // becomes 44, and doubles are narrowed to float.
  if (from.type == variant_array) {
    // Each element must already be of the packed array's element type.
    auto element_type = to == variant_packed_byte_array      ? gdext::Type::Int
                        : to == variant_packed_float32_array ? gdext::Type::Float
                                                             : gdext::Type::String;
    gdext::Bytes bytes;
    gdext::Floats floats;
    gdext::Strings strings;
    for (const gdext::Value& item : std::get<gdext::Array>(value.data)) {
      if (item.type() != element_type) return false;
      if (element_type == gdext::Type::Int)
        bytes.push_back(static_cast<std::uint8_t>(std::get<std::int64_t>(item.data)));
      if (element_type == gdext::Type::Float)
        floats.push_back(static_cast<float>(std::get<double>(item.data)));
      if (element_type == gdext::Type::String) strings.push_back(std::get<std::string>(item.data));
    }
    value = to == variant_packed_byte_array      ? gdext::Value(bytes)
            : to == variant_packed_float32_array ? gdext::Value(floats)
                                                 : gdext::Value(strings);
  }
  // By this point value already holds the target type's data, or the source's data when the types
  // match, so filling the payload builds the converted Variant.
  out.type = to;
  fill_payload(to, out.payload, value);
  return true;
}

}  // namespace velmora::testing::fake

namespace gdext {

// Lets gtest print a Value in failure messages. Dictionaries and arrays print recursively, and
// strings print in quotes.
void PrintTo(const Value& value, std::ostream* out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          *out << "nil";
        } else if constexpr (std::is_same_v<T, bool>) {
          *out << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          *out << v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          *out << '"' << v << '"';
        } else if constexpr (std::is_same_v<T, Color>) {
          *out << "Color(" << v.r << ", " << v.g << ", " << v.b << ", " << v.a << ")";
        } else if constexpr (std::is_same_v<T, Dictionary>) {
          *out << "{";
          for (const auto& [key, item] : v) {
            *out << '"' << key << "\": ";
            PrintTo(item, out);
            *out << ", ";
          }
          *out << "}";
        } else if constexpr (std::is_same_v<T, Array>) {
          *out << "[";
          for (const Value& item : v) {
            PrintTo(item, out);
            *out << ", ";
          }
          *out << "]";
        } else {
          *out << type_name(value.type()) << "(";
          // Packed arrays print under their type name. Bytes are cast to int so that they print as
          // numbers rather than characters.
          for (const auto& item : v) {
            if constexpr (std::is_same_v<T, Bytes>) {
              *out << static_cast<int>(item) << " ";
            } else {
              *out << item << " ";
            }
          }
          *out << ")";
        }
      },
      value.data);
}

}  // namespace gdext
