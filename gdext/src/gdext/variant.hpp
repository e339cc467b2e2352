#pragma once
// Conversions between plain values and the engine's Variants and typed values.

#include <optional>

#include "gdext/abi.hpp"
#include "gdext/value.hpp"

namespace gdext {

/// An engine Variant that this code owns, nil when made and destroyed with this object.
class OwnedVariant {
 public:
  OwnedVariant();
  ~OwnedVariant();
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;

  abi::VariantPtr ptr() { return storage_; }
  /// Destroys the held value and lets `construct` build a new one in the same storage.
  template <class F>
  void rebuild(F&& construct) {
    destroy();
    construct(ptr());
  }

 private:
  void destroy();
  alignas(8) unsigned char storage_[abi::variant_bytes];
};

/// Makes `out` hold `value` as the engine type `declared`; a nil value becomes that type's
/// default. A value of another type than declared is a fatal error (`Type::Nil` declares any).
void to_variant(const Value& value, Type declared, OwnedVariant& out);

/// Reads a script's argument for a parameter of type `declared`: the value itself, or the
/// engine's strict conversion of it; none when the engine doesn't convert it.
std::optional<Value> argument_from_variant(abi::ConstVariantPtr arg, Type declared);

/// Reads a typed value that a pointer call passes (`arg` points to a value of `type`).
Value from_typed(abi::ConstTypePtr arg, Type type);

/// Replaces the typed value at `dst` (a constructed value of `type`) by `value`.
void write_typed(abi::TypePtr dst, const Value& value, Type type);

/// Replaces the Variant at `dst` (a constructed Variant) by `value` as `type`.
void write_variant(abi::VariantPtr dst, const Value& value, Type type);

}  // namespace gdext
