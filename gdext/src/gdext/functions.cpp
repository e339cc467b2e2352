/*
 * Resolves each engine interface function by name into a Functions table, and keeps one installed
 * table with the library handle in file-level state that every accessor reads. load_functions
 * fills a fresh table and reports the first name the engine doesn't offer, so a caller can refuse
 * the load before anything is installed. install_functions replaces the whole state at once, and
 * uninstall_functions resets it to empty. functions() is fatal while nothing is installed, so
 * loading and installing must come before any use.
 */
#include "gdext/functions.hpp"

#include "base/fatal.hpp"

namespace gdext {
namespace {

// present tells an installed table from the zeroed default, which the table alone can't show.
struct Installed {
  Functions table{};
  ClassLibraryPtr library = nullptr;
  bool present = false;
};

// The library talks to one engine for its whole load; the entry point installs its table.
Installed installed;

template <class F>
void look_up(GetProcAddress get_proc_address, const char* name, F& field, std::string& missing) {
  InterfaceFunction found = get_proc_address(name);
  // Only the first missing name is kept; a later miss still stores a null pointer in its field.
  if (!found && missing.empty()) missing = name;
  field = reinterpret_cast<F>(found);
}

}  // namespace

// Each field is looked up by its own name.
#define GDEXT_LOOK_UP(field) look_up(get_proc_address, #field, table.field, missing)

std::optional<Functions> load_functions(GetProcAddress get_proc_address, std::string& missing) {
  Functions table{};
  missing.clear();
  GDEXT_LOOK_UP(print_error);
  GDEXT_LOOK_UP(print_warning);
  GDEXT_LOOK_UP(variant_new_copy);
  GDEXT_LOOK_UP(variant_new_nil);
  GDEXT_LOOK_UP(variant_destroy);
  GDEXT_LOOK_UP(variant_get_type);
  GDEXT_LOOK_UP(variant_call);
  GDEXT_LOOK_UP(variant_construct);
  GDEXT_LOOK_UP(variant_can_convert_strict);
  GDEXT_LOOK_UP(variant_set_keyed);
  GDEXT_LOOK_UP(variant_get_ptr_internal_getter);
  GDEXT_LOOK_UP(get_variant_from_type_constructor);
  GDEXT_LOOK_UP(get_variant_to_type_constructor);
  GDEXT_LOOK_UP(variant_get_ptr_destructor);
  GDEXT_LOOK_UP(string_new_with_utf8_chars_and_len2);
  GDEXT_LOOK_UP(string_to_utf8_chars);
  GDEXT_LOOK_UP(string_name_new_with_utf8_chars_and_len);
  GDEXT_LOOK_UP(packed_byte_array_operator_index);
  GDEXT_LOOK_UP(packed_byte_array_operator_index_const);
  GDEXT_LOOK_UP(packed_float32_array_operator_index);
  GDEXT_LOOK_UP(packed_float32_array_operator_index_const);
  GDEXT_LOOK_UP(packed_string_array_operator_index);
  GDEXT_LOOK_UP(packed_string_array_operator_index_const);
  GDEXT_LOOK_UP(array_operator_index);
  GDEXT_LOOK_UP(classdb_construct_object2);
  GDEXT_LOOK_UP(object_set_instance);
  GDEXT_LOOK_UP(classdb_register_extension_class5);
  GDEXT_LOOK_UP(classdb_register_extension_class_method);
  GDEXT_LOOK_UP(classdb_register_extension_class_integer_constant);
  GDEXT_LOOK_UP(classdb_unregister_extension_class);
  // Any missing name discards the whole table, so a partly filled table is never returned.
  if (!missing.empty()) return std::nullopt;
  return table;
}

#undef GDEXT_LOOK_UP

void install_functions(const Functions& table, ClassLibraryPtr library) {
  installed = Installed{table, library, true};
}

void uninstall_functions() {
  installed = Installed{};
}

bool functions_installed() {
  return installed.present;
}

const Functions& functions() {
  if (!installed.present) velmora::fatal("engine interface used before it was loaded");
  return installed.table;
}

// There is no presence check here: before install_functions or after uninstall_functions this
// returns nullptr rather than failing.
ClassLibraryPtr library() {
  return installed.library;
}

}  // namespace gdext
