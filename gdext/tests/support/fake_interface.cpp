// The fake editor's interface functions over its Variant model, offered by name.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "fake_values.hpp"

namespace velmora::testing::fake {
namespace {

// Reinterprets an opaque pointer from the binding as a model Variant. Every interface function
// here relies on the caller passing storage with the model's 24-byte layout.
Variant& var(void* p) {
  return *static_cast<Variant*>(p);
}
const Variant& var(const void* p) {
  return *static_cast<const Variant*>(p);
}
// A String or StringName handle in this model is the payload itself: one pointer to a heap
// std::string. Dereferencing twice therefore yields the text, the same pointer that make_default
// and copy_payload store.
const std::string& text_of(const void* string_object) {
  return **static_cast<std::string* const*>(string_object);
}

// Records a call the real engine would reject. FakeEngineTest's TearDown expects this list to be
// empty, so any entry fails the test instead of aborting it on the spot.
void misuse(std::string what) {
  editor().misuse.push_back(std::move(what));
}

// One function per type for the per-type function pointers the engine hands out.
template <std::int32_t T>
void from_type(void* dst, void* value) {
  // Builds the Variant in place: the tag first, the pad zeroed, then a copy of the typed value's
  // payload. The source keeps its own value and must still be destroyed by its owner. Texts and
  // packed arrays are deep-copied; Array and Dictionary gain a reference.
  var(dst).type = T;
  var(dst).pad = 0;
  copy_payload(T, var(dst).payload, value);
}

template <std::int32_t T>
void to_type(void* dst, void* variant) {
  // The tag check only records the misuse. The copy still runs with T's layout, so the test
  // continues and fails later, at TearDown.
  if (var(variant).type != T) misuse("to-type constructor of another type than the Variant's");
  copy_payload(T, dst, var(variant).payload);
}

template <std::int32_t T>
void* internal_of(void* variant) {
  // Returns a pointer into the Variant's own payload, not a copy. It stays valid only until the
  // Variant is destroyed or overwritten.
  if (var(variant).type != T) misuse("internal getter of another type than the Variant's");
  return var(variant).payload;
}

template <std::int32_t T>
void destroy_typed_value(void* value) {
  // Frees whatever the typed value owns (text, a container reference or packed data) and zeroes
  // its bytes. T must be the type the value was built as.
  destroy_payload(T, value);
}

// The types the binding converts; each gets its own instance of the per-type functions.
#define FAKE_EACH_TYPE(X)                                                        \
  X(variant_bool)                                                                \
  X(variant_int)                                                                 \
  X(variant_float)                                                               \
  X(variant_string)                                                              \
  X(variant_color) X(variant_string_name) X(variant_dictionary) X(variant_array) \
      X(variant_packed_byte_array) X(variant_packed_float32_array) X(variant_packed_string_array)

// Maps a runtime type tag to Pick<T>::fn for the types in FAKE_EACH_TYPE. For example,
// per_type<ToType>(variant_int) returns &to_type<variant_int>. Any other tag, such as nil, is
// recorded as misuse and yields null.
template <template <std::int32_t> class Pick>
auto per_type(std::int32_t type) -> std::remove_const_t<decltype(Pick<variant_bool>::fn)> {
#define FAKE_CASE(t) \
  if (type == t) return Pick<t>::fn;
  FAKE_EACH_TYPE(FAKE_CASE)
#undef FAKE_CASE
  misuse("per-type function asked for type " + std::to_string(type));
  return nullptr;
}

// Each wrapper exposes one per-type function template as a uniform static `fn`, so per_type can
// take all four through a single template template parameter.
template <std::int32_t T>
struct FromType {
  static constexpr auto fn = &from_type<T>;
};
template <std::int32_t T>
struct ToType {
  static constexpr auto fn = &to_type<T>;
};
template <std::int32_t T>
struct Internal {
  static constexpr auto fn = &internal_of<T>;
};
template <std::int32_t T>
struct Destructor {
  static constexpr auto fn = &destroy_typed_value<T>;
};

// --- Variants ---

void variant_new_copy(void* dst, const void* src) {
  // The destination is treated as uninitialized storage. Anything it held before is overwritten
  // without being destroyed.
  var(dst) = copy_variant(var(src));
}
void variant_new_nil(void* dst) {
  var(dst) = Variant{};
}
void variant_destroy(void* self) {
  destroy_variant(var(self));
}
std::int32_t variant_get_type(const void* self) {
  return var(self).type;
}

// Models only the two container methods the binding uses, "size" and "resize". Any other name,
// argument count or argument type is recorded as misuse and reported as an invalid method.
void variant_call(void* self, const void* method, const void* const* args, Int count, void* ret,
                  CallError* error) {
  Variant& v = var(self);
  const std::string& name = text_of(method);
  *error = CallError{call_ok, 0, 0};
  // The return slot is set to nil before any branch runs, so the caller can destroy it whatever
  // the outcome.
  var(ret) = Variant{};
  // Lets a test simulate an engine that lacks the method. The call fails before any container
  // check and without recording misuse.
  if (editor().refuse_calls) {
    error->error = call_error_invalid_method;
    return;
  }
  bool container = v.type == variant_array || v.type == variant_packed_byte_array ||
                   v.type == variant_packed_float32_array || v.type == variant_packed_string_array;
  if (container && name == "size" && count == 0) {
    // Example: an Array Variant with two items returns an int Variant holding 2.
    var(ret) = make_variant(gdext::Value(container_size(v.type, v.payload)));
    return;
  }
  // Needs exactly one int argument, read back through read_variant. Growing appends nil Variants
  // to an Array or empty strings to a packed string array (see container_resize). The result is an
  // int Variant holding 0.
  if (container && name == "resize" && count == 1 && var(args[0]).type == variant_int) {
    std::int64_t size = std::get<std::int64_t>(read_variant(var(args[0])).data);
    container_resize(v.type, v.payload, static_cast<std::size_t>(size));
    var(ret) = make_variant(gdext::Value(std::int64_t{0}));
    return;
  }
  misuse("variant_call of " + name);
  error->error = call_error_invalid_method;
}

void variant_construct(std::int32_t type, void* dst, const void* const* args, std::int32_t count,
                       CallError* error) {
  *error = CallError{call_ok, 0, 0};
  var(dst) = Variant{};
  // With no arguments the Variant gets the type's default: zeroed bytes, alpha 1 for Color, empty
  // text, or a fresh empty container.
  if (count == 0) {
    var(dst).type = type;
    make_default(type, var(dst).payload);
    return;
  }
  // A single argument goes through construct_from. Two or more arguments, or a conversion it
  // refuses, leave dst nil and report an invalid argument.
  if (count != 1 || !construct_from(type, var(args[0]), var(dst))) {
    error->error = call_error_invalid_argument;
  }
}

Bool variant_can_convert_strict(std::int32_t from, std::int32_t to) {
  return converts_strictly(from, to) ? 1 : 0;
}

void variant_set_keyed(void* self, const void* key, const void* value, Bool* valid) {
  *valid = var(self).type == variant_dictionary ? 1 : 0;
  if (*valid) dictionary_set(var(self).payload, var(key), var(value));
}

auto variant_get_ptr_internal_getter(std::int32_t type) {
  return per_type<Internal>(type);
}
auto get_variant_from_type_constructor(std::int32_t type) {
  return per_type<FromType>(type);
}
auto get_variant_to_type_constructor(std::int32_t type) {
  return per_type<ToType>(type);
}

// Only types whose payload owns heap memory get a destructor. For bool, int, float and Color the
// result is null, which the caller must read as nothing to free.
void (*variant_get_ptr_destructor(std::int32_t type))(void*) {
  bool owns = type == variant_string || type == variant_string_name || type == variant_dictionary ||
              type == variant_array || type == variant_packed_byte_array ||
              type == variant_packed_float32_array || type == variant_packed_string_array;
  return owns ? per_type<Destructor>(type) : nullptr;
}

// --- Strings and containers ---

Int string_new_with_utf8_chars_and_len2(void* dst, const char* contents, Int size) {
  // The temporary Variant's string pointer, 8 bytes, is moved into dst and v is never destroyed.
  // The live string count therefore stays raised until the new String is destroyed through its own
  // destructor.
  Variant v = make_variant(gdext::Value(std::string(contents, static_cast<std::size_t>(size))));
  std::memcpy(dst, v.payload, 8);  // the String takes over the Variant's text
  return 0;
}

Int string_to_utf8_chars(const void* self, char* text, Int max_write) {
  const std::string& s = text_of(self);
  // Passing a null text asks for the length only. At most max_write bytes are copied, with no
  // terminator added, and the full length is always returned. Example: "abc" with max_write 2
  // copies "ab" and returns 3.
  if (text) std::memcpy(text, s.data(), std::min<std::size_t>(s.size(), max_write));
  return static_cast<Int>(s.size());
}

// Same ownership handover as for String, except the text is counted under string_names.
void string_name_new_with_utf8_chars_and_len(void* dst, const char* contents, Int size) {
  Variant v = make_string_name_variant(std::string(contents, static_cast<std::size_t>(size)));
  std::memcpy(dst, v.payload, 8);
}

// Serves every *_operator_index entry. It returns the address of the element inside the
// container's storage, or null with a misuse noted when the index falls outside it.
template <std::int32_t T, class R>
R index_into(const void* self, Int index) {
  return static_cast<R>(element(T, const_cast<void*>(self), index));
}

// Keeps the line for tests to inspect and echoes it. The function, file, line and notify arguments
// are ignored.
void print_error(const char* text, const char*, const char*, std::int32_t, Bool) {
  editor().printed.push_back({"error", text});
  std::fprintf(stderr, "error: %s\n", text);
}

void print_warning(const char* text, const char*, const char*, std::int32_t, Bool) {
  editor().printed.push_back({"warning", text});
  std::fprintf(stderr, "warning: %s\n", text);
}

// Reports the version held in editor(), so a test can change major, minor or patch before loading
// the library to exercise version checks.
void get_godot_version(GodotVersion* v) {
  *v = GodotVersion{editor().major, editor().minor, editor().patch, "Godot Engine (fake)"};
}

// The struct is zeroed first, so every field not set below reads as zero.
void get_godot_version2(GodotVersion2* v) {
  *v = GodotVersion2{};
  v->major = editor().major;
  v->minor = editor().minor;
  v->patch = editor().patch;
  v->string = "Godot Engine (fake)";
}

}  // namespace

// Declared in fake_classdb.cpp.
void add_classdb_functions(std::map<std::string, InterfaceFunction>& table);

// The name-to-function table is built once, on the first call. The withheld set is checked on
// every call, so a test can hide a function after the table exists. A null, withheld or unknown
// name returns null.
InterfaceFunction get_proc_address(const char* name) {
  static const std::map<std::string, InterfaceFunction> table = [] {
    std::map<std::string, InterfaceFunction> t;
// #f stringizes the argument, so each function is offered under its own C++ name.
#define FAKE_OFFER(f) t[#f] = reinterpret_cast<InterfaceFunction>(f);
    FAKE_OFFER(variant_new_copy)
    FAKE_OFFER(variant_new_nil)
    FAKE_OFFER(variant_destroy)
    FAKE_OFFER(variant_get_type)
    FAKE_OFFER(variant_call)
    FAKE_OFFER(variant_construct)
    FAKE_OFFER(variant_can_convert_strict)
    FAKE_OFFER(variant_set_keyed)
    FAKE_OFFER(variant_get_ptr_internal_getter)
    FAKE_OFFER(get_variant_from_type_constructor)
    FAKE_OFFER(get_variant_to_type_constructor)
    FAKE_OFFER(variant_get_ptr_destructor)
    FAKE_OFFER(string_new_with_utf8_chars_and_len2)
    FAKE_OFFER(string_to_utf8_chars)
    FAKE_OFFER(string_name_new_with_utf8_chars_and_len)
    FAKE_OFFER(print_error)
    FAKE_OFFER(print_warning)
    FAKE_OFFER(get_godot_version)
    FAKE_OFFER(get_godot_version2)
#undef FAKE_OFFER
    t["packed_byte_array_operator_index"] =
        reinterpret_cast<InterfaceFunction>(&index_into<variant_packed_byte_array, std::uint8_t*>);
    t["packed_byte_array_operator_index_const"] = reinterpret_cast<InterfaceFunction>(
        &index_into<variant_packed_byte_array, const std::uint8_t*>);
    t["packed_float32_array_operator_index"] =
        reinterpret_cast<InterfaceFunction>(&index_into<variant_packed_float32_array, float*>);
    t["packed_float32_array_operator_index_const"] = reinterpret_cast<InterfaceFunction>(
        &index_into<variant_packed_float32_array, const float*>);
    // The mutable and const packed string array entries share one instantiation. Both return the
    // address of the element's std::string pointer slot.
    t["packed_string_array_operator_index"] =
        reinterpret_cast<InterfaceFunction>(&index_into<variant_packed_string_array, void*>);
    t["packed_string_array_operator_index_const"] =
        reinterpret_cast<InterfaceFunction>(&index_into<variant_packed_string_array, void*>);
    t["array_operator_index"] =
        reinterpret_cast<InterfaceFunction>(&index_into<variant_array, void*>);
    // The class database functions are merged into the same table before it becomes the static,
    // unchanging lookup.
    add_classdb_functions(t);
    return t;
  }();
  if (!name || editor().withheld.count(name)) return nullptr;
  auto found = table.find(name);
  return found == table.end() ? nullptr : found->second;
}

}  // namespace velmora::testing::fake
