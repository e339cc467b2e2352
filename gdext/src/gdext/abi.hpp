/*
 * Mirrors, as plain C++ records, enums and function-pointer types, the data that the engine and
 * this binding exchange: Variant type codes, call error reports, initialization levels, method
 * flags, descriptions of properties and methods, the class record passed at registration, and the
 * version records. Engine objects are reached only through the opaque pointer aliases, because
 * their layout never appears on this side. The entry point receives GetProcAddress and fills an
 * Initialization record, whose callbacks the engine then calls with its userdata. The
 * static_asserts at the end fix every layout the binding fills or reads, so a wrong field order or
 * type fails the build instead of producing a mismatched record.
 */
#pragma once
// The records, enums and function types of the Godot 4.6 extension interface that this binding
// uses, written from the engine's published interface description. Every size and offset the
// binding relies on is checked below for the 64-bit, single-precision engine build.

#include <cstddef>
#include <cstdint>

namespace gdext::abi {

using Bool = std::uint8_t;
using Int = std::int64_t;

// Opaque engine pointers; the engine owns what they point to unless a call says otherwise.
using VariantPtr = void*;
using ConstVariantPtr = const void*;
using StringNamePtr = void*;
using ConstStringNamePtr = const void*;
using StringPtr = void*;
using ConstStringPtr = const void*;
using ObjectPtr = void*;
using TypePtr = void*;
using ConstTypePtr = const void*;
using ClassInstancePtr = void*;
using ClassLibraryPtr = void*;

/// The engine's Variant types, with their values in the interface.
enum VariantType : std::int32_t {
  // Only the types the binding handles are listed, and the gaps are types it never names.
  // class_db.cpp casts its Type straight into this enum and reports it in CallError, so these
  // numbers must match the engine's.
  variant_nil = 0,
  variant_bool = 1,
  variant_int = 2,
  variant_float = 3,
  variant_string = 4,
  variant_color = 20,
  variant_string_name = 21,
  variant_object = 24,
  variant_dictionary = 27,
  variant_array = 28,
  variant_packed_byte_array = 29,
  variant_packed_float32_array = 32,
  variant_packed_string_array = 34,
  variant_type_max = 39,
};

// call_variant sets one of these: instance_is_null, too_few or too_many with the declared count,
// or invalid_argument with an argument index.
enum CallErrorType : std::int32_t {
  call_ok = 0,
  call_error_invalid_method = 1,
  call_error_invalid_argument = 2,
  call_error_too_many_arguments = 3,
  call_error_too_few_arguments = 4,
  call_error_instance_is_null = 5,
  call_error_method_not_const = 6,
};

// For invalid_argument, argument holds the zero-based index and expected holds the VariantType
// code. For too few or too many, expected holds the declared count. Three 4-byte fields give 12
// bytes with no padding.
struct CallError {
  CallErrorType error;
  std::int32_t argument;
  std::int32_t expected;
};

// entry.cpp asks for init_scene as its minimum level.
enum InitializationLevel : std::int32_t {
  init_core = 0,
  init_servers = 1,
  init_scene = 2,
  init_editor = 3,
  init_max = 4,
};

// These are bit flags combined by OR. The values of MethodKind are such sums, for example Static
// 33 = normal 1 + static 32 and Const 5 = normal 1 + const 4, and class_db passes them unchanged
// as method_flags.
enum MethodFlags : std::uint32_t {
  method_flag_normal = 1,
  method_flag_editor = 2,
  method_flag_const = 4,
  method_flag_virtual = 8,
  method_flag_vararg = 16,
  method_flag_static = 32,
};

// metadata_of in class_db gives int_is_int64 to Type::Int and none to every other type.
enum ArgumentMetadata : std::int32_t {
  metadata_none = 0,
  metadata_int_is_int64 = 4,
};

// Property usage and hint values of the engine's class database.
inline constexpr std::uint32_t property_hint_none = 0;
inline constexpr std::uint32_t property_usage_default = 6;  // storage | editor

// The three pointers are borrowed: class_db points them at OwnedStringName and OwnedString locals.
// Padding after the 4-byte type and the 4-byte hint keeps each pointer 8-aligned, which gives 48
// bytes.
struct PropertyInfo {
  VariantType type;
  StringNamePtr name;
  StringNamePtr class_name;
  std::uint32_t hint;
  StringPtr hint_string;
  std::uint32_t usage;
};

using ClassMethodCall = void (*)(void* method_userdata, ClassInstancePtr instance,
                                 const ConstVariantPtr* args, Int argument_count,
                                 VariantPtr r_return, CallError* r_error);
using ClassMethodPtrCall = void (*)(void* method_userdata, ClassInstancePtr instance,
                                    const ConstTypePtr* args, TypePtr r_ret);

// The engine passes method_userdata back as the first argument of both call_func and ptrcall_func,
// and that is how class_db recovers the MethodDesc. arguments_info and arguments_metadata each
// hold argument_count entries.
struct ClassMethodInfo {
  StringNamePtr name;
  void* method_userdata;
  ClassMethodCall call_func;
  ClassMethodPtrCall ptrcall_func;
  std::uint32_t method_flags;
  Bool has_return_value;
  PropertyInfo* return_value_info;
  ArgumentMetadata return_value_metadata;
  std::uint32_t argument_count;
  PropertyInfo* arguments_info;
  ArgumentMetadata* arguments_metadata;
  std::uint32_t default_argument_count;
  // register_method value-initializes the record, so the default count stays 0 and this pointer
  // stays null.
  VariantPtr* default_arguments;
};

using ClassCreateInstance2 = ObjectPtr (*)(void* class_userdata, Bool notify_postinitialize);
using ClassFreeInstance = void (*)(void* class_userdata, ClassInstancePtr instance);
using AnyCallback = void (*)();

/// The class record of `classdb_register_extension_class5`; callbacks this binding doesn't use
/// are typed loosely and stay null.
struct ClassCreationInfo5 {
  // The four one-byte flags share the first 8-byte slot. Then come 19 pointers: 8 + 19 × 8 = 160.
  Bool is_virtual;
  Bool is_abstract;
  Bool is_exposed;
  // class_db sets this to 1 only for classes whose tool flag is false.
  Bool is_runtime;
  ConstStringPtr icon_path;
  AnyCallback set_func;
  AnyCallback get_func;
  AnyCallback get_property_list_func;
  AnyCallback free_property_list_func;
  AnyCallback property_can_revert_func;
  AnyCallback property_get_revert_func;
  AnyCallback validate_property_func;
  AnyCallback notification_func;
  AnyCallback to_string_func;
  AnyCallback reference_func;
  AnyCallback unreference_func;
  // This receives class_userdata and returns the engine object it built.
  ClassCreateInstance2 create_instance_func;
  ClassFreeInstance free_instance_func;
  AnyCallback recreate_instance_func;
  AnyCallback get_virtual_func;
  AnyCallback get_virtual_call_data_func;
  AnyCallback call_virtual_with_data_func;
  void* class_userdata;
};

using InitializeCallback = void (*)(void* userdata, InitializationLevel level);
using DeinitializeCallback = void (*)(void* userdata, InitializationLevel level);

// The engine passes userdata back to both callbacks. The 4-byte level is padded so that userdata
// starts at 8.
struct Initialization {
  InitializationLevel minimum_initialization_level;
  void* userdata;
  InitializeCallback initialize;
  DeinitializeCallback deinitialize;
};

// Three 4-byte numbers leave 4 bytes of padding before string, which gives 24 bytes.
struct GodotVersion {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t patch;
  const char* string;
};

// The four 4-byte numbers fill exactly 16 bytes, so the pointers start at 16 with no padding, and
// the record is 56 bytes.
struct GodotVersion2 {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t patch;
  std::uint32_t hex;
  const char* status;
  const char* build;
  const char* hash;
  std::uint64_t timestamp;
  const char* string;
};

using InterfaceFunction = void (*)();
using GetProcAddress = InterfaceFunction (*)(const char* name);
using InitializationFunction = Bool (*)(GetProcAddress get_proc_address, ClassLibraryPtr library,
                                        Initialization* r_initialization);

// Byte sizes of the engine's built-in values (64-bit build, single-precision floats).
inline constexpr std::size_t variant_bytes = 24;
// Each of these holds one pointer, so its storage is pointer-sized on a 64-bit build.
inline constexpr std::size_t string_bytes = 8;
inline constexpr std::size_t string_name_bytes = 8;
inline constexpr std::size_t color_bytes = 16;

// Sizes and offsets of the records above, as the engine lays them out.
static_assert(sizeof(void*) == 8, "the binding targets 64-bit engines");
// A failing assert here means a record no longer matches the layout above. Correct the field, not
// the number.
static_assert(sizeof(CallError) == 12);
static_assert(offsetof(CallError, argument) == 4 && offsetof(CallError, expected) == 8);
static_assert(sizeof(PropertyInfo) == 48);
static_assert(offsetof(PropertyInfo, name) == 8 && offsetof(PropertyInfo, class_name) == 16);
static_assert(offsetof(PropertyInfo, hint) == 24 && offsetof(PropertyInfo, hint_string) == 32);
static_assert(offsetof(PropertyInfo, usage) == 40);
// has_return_value is followed by 3 bytes of padding to 40. The metadata and the count pair up at
// 48 and 52, and the last pointer ends the record at 88.
static_assert(sizeof(ClassMethodInfo) == 88);
static_assert(offsetof(ClassMethodInfo, method_userdata) == 8);
static_assert(offsetof(ClassMethodInfo, call_func) == 16);
static_assert(offsetof(ClassMethodInfo, ptrcall_func) == 24);
static_assert(offsetof(ClassMethodInfo, method_flags) == 32);
static_assert(offsetof(ClassMethodInfo, has_return_value) == 36);
static_assert(offsetof(ClassMethodInfo, return_value_info) == 40);
static_assert(offsetof(ClassMethodInfo, return_value_metadata) == 48);
static_assert(offsetof(ClassMethodInfo, argument_count) == 52);
static_assert(offsetof(ClassMethodInfo, arguments_info) == 56);
static_assert(offsetof(ClassMethodInfo, arguments_metadata) == 64);
static_assert(offsetof(ClassMethodInfo, default_argument_count) == 72);
static_assert(offsetof(ClassMethodInfo, default_arguments) == 80);
static_assert(sizeof(ClassCreationInfo5) == 160);
static_assert(offsetof(ClassCreationInfo5, is_runtime) == 3);
static_assert(offsetof(ClassCreationInfo5, icon_path) == 8);
static_assert(offsetof(ClassCreationInfo5, set_func) == 16);
static_assert(offsetof(ClassCreationInfo5, create_instance_func) == 104);
static_assert(offsetof(ClassCreationInfo5, free_instance_func) == 112);
static_assert(offsetof(ClassCreationInfo5, call_virtual_with_data_func) == 144);
static_assert(offsetof(ClassCreationInfo5, class_userdata) == 152);
static_assert(sizeof(Initialization) == 32);
static_assert(offsetof(Initialization, userdata) == 8);
static_assert(offsetof(Initialization, initialize) == 16);
static_assert(offsetof(Initialization, deinitialize) == 24);
static_assert(sizeof(GodotVersion) == 24 && offsetof(GodotVersion, string) == 16);
static_assert(sizeof(GodotVersion2) == 56);
static_assert(offsetof(GodotVersion2, status) == 16 && offsetof(GodotVersion2, build) == 24);
static_assert(offsetof(GodotVersion2, hash) == 32 && offsetof(GodotVersion2, timestamp) == 40);
static_assert(offsetof(GodotVersion2, string) == 48);
// The fixed underlying types keep each enum at 4 bytes, because they are stored directly in the
// records and in CallError.
static_assert(sizeof(VariantType) == 4 && sizeof(InitializationLevel) == 4);
static_assert(sizeof(ArgumentMetadata) == 4 && sizeof(CallErrorType) == 4);

}  // namespace gdext::abi
