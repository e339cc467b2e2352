#pragma once
// Describing an extension class as data and registering it with the engine: the class record,
// its methods (called through Variants or through typed pointers) and its integer constants.

#include <cstdint>
#include <optional>
#include <vector>

#include "gdext/value.hpp"

namespace gdext {

/// A method's kind, with the engine's method flags as values.
enum class MethodKind : std::uint32_t {
  Static = 33,  // normal + static: called on the class, without an instance
  Const = 5,    // normal + const
  Mutable = 1,  // normal
};

struct ArgDesc {
  const char* name;
  Type type;
};

/// A method body: the instance (null for a static method) and the checked arguments in; the
/// result out. A nil result gives the declared result type's default value.
using MethodBody = Value (*)(void* instance, Args args);

struct MethodDesc {
  const char* name;
  std::vector<ArgDesc> args;
  std::optional<Type> result;  // none: the method gives nothing
  MethodKind kind;
  MethodBody body;
};

struct ConstantDesc {
  const char* name;
  std::int64_t value;
};

/// An instantiable class exposed to scripts. Every int argument and int result is declared
/// with the engine's 64-bit integer metadata; no argument has a default value.
struct ClassDesc {
  const char* name;
  const char* parent;
  bool tool;  // instances created in the editor run there (not editor placeholders)
  void* (*create)();
  void (*destroy)(void* instance);
  std::vector<MethodDesc> methods;
  std::vector<ConstantDesc> constants;
};

/// Registers the class record, then its methods in order, then its constants. `desc` must
/// stay alive until `unregister_class`.
void register_class(const ClassDesc& desc);
/// Removes the class from the engine.
void unregister_class(const ClassDesc& desc);

}  // namespace gdext
