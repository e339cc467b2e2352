#pragma once
// The engine's interface functions this binding calls, looked up by name once at load time.

#include <optional>
#include <string>

#include "gdext/abi.hpp"

namespace gdext {

using namespace abi;

using VariantFromTypeFn = void (*)(VariantPtr r_dest, TypePtr value);
using TypeFromVariantFn = void (*)(TypePtr r_dest, VariantPtr variant);
using InternalGetterFn = void* (*)(VariantPtr variant);
using DestructorFn = void (*)(TypePtr value);

/// Pointers to the engine's interface functions, one field per function, named as the engine
/// names them.
struct Functions {
  void (*print_error)(const char* description, const char* function, const char* file,
                      std::int32_t line, Bool editor_notify);
  void (*print_warning)(const char* description, const char* function, const char* file,
                        std::int32_t line, Bool editor_notify);
  void (*variant_new_copy)(VariantPtr r_dest, ConstVariantPtr src);
  void (*variant_new_nil)(VariantPtr r_dest);
  void (*variant_destroy)(VariantPtr self);
  VariantType (*variant_get_type)(ConstVariantPtr self);
  void (*variant_call)(VariantPtr self, ConstStringNamePtr method, const ConstVariantPtr* args,
                       Int argument_count, VariantPtr r_return, CallError* r_error);
  void (*variant_construct)(VariantType type, VariantPtr r_base, const ConstVariantPtr* args,
                            std::int32_t argument_count, CallError* r_error);
  Bool (*variant_can_convert_strict)(VariantType from, VariantType to);
  void (*variant_set_keyed)(VariantPtr self, ConstVariantPtr key, ConstVariantPtr value,
                            Bool* r_valid);
  InternalGetterFn (*variant_get_ptr_internal_getter)(VariantType type);
  VariantFromTypeFn (*get_variant_from_type_constructor)(VariantType type);
  TypeFromVariantFn (*get_variant_to_type_constructor)(VariantType type);
  DestructorFn (*variant_get_ptr_destructor)(VariantType type);
  Int (*string_new_with_utf8_chars_and_len2)(StringPtr r_dest, const char* contents, Int size);
  Int (*string_to_utf8_chars)(ConstStringPtr self, char* r_text, Int max_write_length);
  void (*string_name_new_with_utf8_chars_and_len)(StringNamePtr r_dest, const char* contents,
                                                  Int size);
  std::uint8_t* (*packed_byte_array_operator_index)(TypePtr self, Int index);
  const std::uint8_t* (*packed_byte_array_operator_index_const)(ConstTypePtr self, Int index);
  float* (*packed_float32_array_operator_index)(TypePtr self, Int index);
  const float* (*packed_float32_array_operator_index_const)(ConstTypePtr self, Int index);
  StringPtr (*packed_string_array_operator_index)(TypePtr self, Int index);
  StringPtr (*packed_string_array_operator_index_const)(ConstTypePtr self, Int index);
  VariantPtr (*array_operator_index)(TypePtr self, Int index);
  ObjectPtr (*classdb_construct_object2)(ConstStringNamePtr class_name);
  void (*object_set_instance)(ObjectPtr object, ConstStringNamePtr class_name,
                              ClassInstancePtr instance);
  void (*classdb_register_extension_class5)(ClassLibraryPtr library, ConstStringNamePtr class_name,
                                            ConstStringNamePtr parent_class_name,
                                            const ClassCreationInfo5* info);
  void (*classdb_register_extension_class_method)(ClassLibraryPtr library,
                                                  ConstStringNamePtr class_name,
                                                  const ClassMethodInfo* info);
  void (*classdb_register_extension_class_integer_constant)(ClassLibraryPtr library,
                                                            ConstStringNamePtr class_name,
                                                            ConstStringNamePtr enum_name,
                                                            ConstStringNamePtr constant_name,
                                                            Int value, Bool is_bitfield);
  void (*classdb_unregister_extension_class)(ClassLibraryPtr library,
                                             ConstStringNamePtr class_name);
};

/// Looks every function of `Functions` up by name; the name of the first one the engine
/// doesn't offer when any is missing.
std::optional<Functions> load_functions(GetProcAddress get_proc_address, std::string& missing);

/// Makes `table` the one the binding calls through, with the library handle for registration.
void install_functions(const Functions& table, ClassLibraryPtr library);
/// Forgets the installed table; the binding's calls are a fatal error afterwards.
void uninstall_functions();
/// True while a table is installed.
bool functions_installed();
/// The installed table; a fatal error when none is.
const Functions& functions();
/// The library handle given with the table.
ClassLibraryPtr library();

}  // namespace gdext
