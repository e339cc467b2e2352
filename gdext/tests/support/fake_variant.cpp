// The fake editor's Variant model. A type's value ("payload") has the same form in a Variant
// and as a typed value: plain bytes for bool, int, float and Color; one pointer for String,
// StringName, Array and Dictionary; 16 bytes (a spare word and a pointer) for packed arrays.

#include <cstring>

#include "fake_values.hpp"

namespace velmora::testing::fake {
namespace {

// Array payloads are shared, not copied: copy_payload raises refs, and destroy_payload frees the
// items and lowers the live count only when refs reaches zero. refs starts at 1 for the creator.
struct ArrayData {
  int refs = 1;
  std::vector<Variant> items;
};

// Entries are kept in insertion order as a vector of pairs. dictionary_set finds a key by scanning
// the entries one by one.
struct DictData {
  int refs = 1;
  std::vector<std::pair<Variant, Variant>> items;
};

// One struct serves all three packed kinds; only the vector matching the payload's type is used.
// The strings vector owns its pointers, and each one is counted in live.strings.
struct PackedData {
  std::vector<std::uint8_t> bytes;
  std::vector<float> floats;
  std::vector<std::string*> strings;
};

// The 16-byte packed payload has an unused first word, which stays null here, and a pointer to the
// PackedData. The static_assert keeps it in step with payload_size's 16.
struct Packed {
  void* spare = nullptr;
  PackedData* data = nullptr;
};
static_assert(sizeof(Packed) == 16);

bool is_packed(std::int32_t type) {
  return type == variant_packed_byte_array || type == variant_packed_float32_array ||
         type == variant_packed_string_array;
}

bool is_text(std::int32_t type) {
  return type == variant_string || type == variant_string_name;
}

// Any type other than String is counted as a StringName, so callers must pass only text types.
int& text_count(std::int32_t type) {
  return type == variant_string ? editor().live.strings : editor().live.string_names;
}

template <class T>
T& as(void* payload) {
  return *static_cast<T*>(payload);
}

std::string* new_text(std::int32_t type, std::string text) {
  ++text_count(type);
  return new std::string(std::move(text));
}

void delete_text(std::int32_t type, std::string* text) {
  --text_count(type);
  delete text;
}

// A deep copy: each string element becomes a new, counted std::string, so the copy and its source
// can be destroyed independently.
PackedData* copy_packed(const PackedData& from) {
  ++editor().live.packed;
  auto* to = new PackedData{from.bytes, from.floats, {}};
  for (std::string* s : from.strings) to->strings.push_back(new_text(variant_string, *s));
  return to;
}

}  // namespace

// Example: a Color is four floats, 16 bytes. String, StringName, Array and Dictionary fall to the
// default of one 8-byte pointer.
std::size_t payload_size(std::int32_t type) {
  switch (type) {
    case variant_nil:
      return 0;
    case variant_bool:
      return 1;
    case variant_int:
    case variant_float:
      return 8;
    case variant_color:
      return 16;
    default:
      return is_packed(type) ? 16 : 8;
  }
}

void make_default(std::int32_t type, void* payload) {
  std::memset(payload, 0, payload_size(type));
  // The default Color has zero red, green and blue with alpha 1.
  if (type == variant_color) as<float[4]>(payload)[3] = 1.0f;
  if (is_text(type)) as<std::string*>(payload) = new_text(type, "");
  if (type == variant_array) {
    ++editor().live.arrays;
    as<ArrayData*>(payload) = new ArrayData;
  }
  if (type == variant_dictionary) {
    ++editor().live.dictionaries;
    as<DictData*>(payload) = new DictData;
  }
  if (is_packed(type)) {
    ++editor().live.packed;
    as<Packed>(payload) = Packed{nullptr, new PackedData};
  }
}

void copy_payload(std::int32_t type, void* to, const void* from) {
  void* src = const_cast<void*>(from);
  if (is_text(type)) {
    as<std::string*>(to) = new_text(type, *as<std::string*>(src));
  } else if (type == variant_array) {
    as<ArrayData*>(to) = as<ArrayData*>(src);
    // Because the data is shared, a change made through one Array Variant is seen through every
    // copy of it.
    ++as<ArrayData*>(src)->refs;
  } else if (type == variant_dictionary) {
    as<DictData*>(to) = as<DictData*>(src);
    ++as<DictData*>(src)->refs;
  } else if (is_packed(type)) {
    as<Packed>(to) = Packed{nullptr, copy_packed(*as<Packed>(src).data)};
  } else {
    std::memcpy(to, from, payload_size(type));
  }
}

// Each release is guarded by type, so nil, bool, int, float and Color payloads only have their
// bytes zeroed.
void destroy_payload(std::int32_t type, void* payload) {
  if (is_text(type)) delete_text(type, as<std::string*>(payload));
  if (type == variant_array && --as<ArrayData*>(payload)->refs == 0) {
    --editor().live.arrays;
    for (Variant& v : as<ArrayData*>(payload)->items) destroy_variant(v);
    delete as<ArrayData*>(payload);
  }
  if (type == variant_dictionary && --as<DictData*>(payload)->refs == 0) {
    --editor().live.dictionaries;
    for (auto& [k, v] : as<DictData*>(payload)->items) {
      destroy_variant(k);
      destroy_variant(v);
    }
    delete as<DictData*>(payload);
  }
  if (is_packed(type)) {
    --editor().live.packed;
    PackedData* data = as<Packed>(payload).data;
    for (std::string* s : data->strings) delete_text(variant_string, s);
    delete data;
  }
  std::memset(payload, 0, payload_size(type));
}

void destroy_variant(Variant& variant) {
  destroy_payload(variant.type, variant.payload);
  // Resetting to nil means the Variant now owns nothing, and its nil payload has size 0.
  variant = Variant{};
}

Variant copy_variant(const Variant& from) {
  Variant to;
  to.type = from.type;
  copy_payload(from.type, to.payload, from.payload);
  return to;
}

std::int32_t variant_type(const Variant& variant) {
  return variant.type;
}

// Every type other than Array is read through the packed layout. Any packed type that is neither
// bytes nor float32 is counted as strings.
std::int64_t container_size(std::int32_t type, const void* payload) {
  void* p = const_cast<void*>(payload);
  if (type == variant_array) return static_cast<std::int64_t>(as<ArrayData*>(p)->items.size());
  PackedData* data = as<Packed>(p).data;
  if (type == variant_packed_byte_array) return static_cast<std::int64_t>(data->bytes.size());
  if (type == variant_packed_float32_array) return static_cast<std::int64_t>(data->floats.size());
  return static_cast<std::int64_t>(data->strings.size());
}

void container_resize(std::int32_t type, void* payload, std::size_t size) {
  if (type == variant_array) {
    auto& items = as<ArrayData*>(payload)->items;
    // Shrinking destroys each dropped Variant before popping it, because vector::resize alone
    // would not release their payloads. Growing adds nil Variants.
    while (items.size() > size) {
      destroy_variant(items.back());
      items.pop_back();
    }
    items.resize(size);
    return;
  }
  PackedData* data = as<Packed>(payload).data;
  if (type == variant_packed_byte_array) data->bytes.resize(size);
  if (type == variant_packed_float32_array) data->floats.resize(size);
  if (type == variant_packed_string_array) {
    // Growing adds counted empty strings, so every element is always a valid pointer.
    while (data->strings.size() > size) {
      delete_text(variant_string, data->strings.back());
      data->strings.pop_back();
    }
    while (data->strings.size() < size) data->strings.push_back(new_text(variant_string, ""));
  }
}

void* element(std::int32_t type, void* payload, std::int64_t index) {
  // Example: with 3 elements, index 3 or -1 is noted as misuse and returns null. Indexes 0 to 2
  // return a pointer that stays valid until the container is resized or destroyed.
  if (index < 0 || index >= container_size(type, payload)) {
    editor().misuse.push_back("index " + std::to_string(index) + " out of range");
    return nullptr;
  }
  auto i = static_cast<std::size_t>(index);
  if (type == variant_array) return &as<ArrayData*>(payload)->items[i];
  PackedData* data = as<Packed>(payload).data;
  if (type == variant_packed_byte_array) return &data->bytes[i];
  if (type == variant_packed_float32_array) return &data->floats[i];
  return &data->strings[i];
}

// Text keys compare by contents, because equal strings live at different addresses. Other types
// compare payload bytes, so two Arrays match only when they share the same data pointer.
bool same_key(const Variant& a, const Variant& b) {
  if (a.type != b.type) return false;
  if (is_text(a.type))
    return *as<std::string*>(const_cast<unsigned char*>(a.payload)) ==
           *as<std::string*>(const_cast<unsigned char*>(b.payload));
  return std::memcmp(a.payload, b.payload, payload_size(a.type)) == 0;
}

// Both key and value are copied. On a match only the value is replaced, and the entry keeps its
// position. Example: setting "a" twice leaves one entry holding the second value.
void dictionary_set(void* payload, const Variant& key, const Variant& value) {
  auto& items = as<DictData*>(payload)->items;
  for (auto& [k, v] : items) {
    if (!same_key(k, key)) continue;
    destroy_variant(v);
    v = copy_variant(value);
    return;
  }
  items.emplace_back(copy_variant(key), copy_variant(value));
}

const std::vector<std::pair<Variant, Variant>>& dictionary_items(const void* payload) {
  return as<DictData*>(const_cast<void*>(payload))->items;
}

}  // namespace velmora::testing::fake
