#pragma once
// Engine Strings and StringNames that this code owns, and reading an engine String as UTF-8.

#include <string>
#include <string_view>

#include "gdext/abi.hpp"

namespace gdext {

/// An engine StringName made from UTF-8 text, destroyed with this object.
class OwnedStringName {
 public:
  explicit OwnedStringName(std::string_view text);
  ~OwnedStringName();
  OwnedStringName(const OwnedStringName&) = delete;
  OwnedStringName& operator=(const OwnedStringName&) = delete;

  abi::StringNamePtr ptr() { return storage_; }

 private:
  alignas(8) unsigned char storage_[abi::string_name_bytes];
};

/// An engine String made from UTF-8 text (ill-formed bytes become U+FFFD in the engine),
/// destroyed with this object.
class OwnedString {
 public:
  explicit OwnedString(std::string_view text);
  ~OwnedString();
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;

  abi::StringPtr ptr() { return storage_; }

 private:
  alignas(8) unsigned char storage_[abi::string_bytes];
};

/// Builds an engine String in place in uninitialized storage.
void construct_string(abi::StringPtr r_dest, std::string_view text);
/// Destroys an engine String or StringName in place (as `type` says).
void destroy_value(abi::VariantType type, abi::TypePtr value);
/// The UTF-8 text of an engine String.
std::string read_string(abi::ConstStringPtr string);

}  // namespace gdext
