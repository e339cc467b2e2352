/*
 * Keeps engine Strings and StringNames in inline storage, building them through the installed
 * interface functions and destroying them through the engine's destructor for their type. The
 * installed table must therefore be present for the whole lifetime of each owning object.
 * read_string copies an engine String out as UTF-8.
 */
#include "gdext/names.hpp"

#include "gdext/functions.hpp"

namespace gdext {

OwnedStringName::OwnedStringName(std::string_view text) {
  functions().string_name_new_with_utf8_chars_and_len(storage_, text.data(),
                                                      static_cast<Int>(text.size()));
}

OwnedStringName::~OwnedStringName() {
  destroy_value(variant_string_name, storage_);
}

OwnedString::OwnedString(std::string_view text) {
  construct_string(storage_, text);
}

OwnedString::~OwnedString() {
  destroy_value(variant_string, storage_);
}

void construct_string(StringPtr r_dest, std::string_view text) {
  // The result only says whether the text was well-formed; the String exists either way.
  (void)functions().string_new_with_utf8_chars_and_len2(r_dest, text.data(),
                                                        static_cast<Int>(text.size()));
}

void destroy_value(VariantType type, TypePtr value) {
  DestructorFn destroy = functions().variant_get_ptr_destructor(type);
  // A type the engine gives no destructor for leaves the value untouched.
  if (destroy) destroy(value);
}

std::string read_string(ConstStringPtr string) {
  const Functions& fn = functions();
  // The first call, with no buffer, gives the byte count that sizes text; a count of zero or below
  // leaves text empty and skips the second call.
  Int length = fn.string_to_utf8_chars(string, nullptr, 0);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (!text.empty()) fn.string_to_utf8_chars(string, text.data(), length);
  return text;
}

}  // namespace gdext
