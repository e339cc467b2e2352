#pragma once
// A fake editor for tests: it offers the engine's interface functions by name over a small
// Variant model of its own, records what a library registers, creates objects, counts the
// values it holds (so tests see leaks and double frees) and keeps the lines a library prints.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "gdext/abi.hpp"
#include "gdext/value.hpp"

namespace velmora::testing::fake {

using namespace gdext::abi;

/// The model's Variant: a type tag and 16 bytes of payload, laid out like the engine's.
struct Variant {
  std::int32_t type = variant_nil;
  std::int32_t pad = 0;
  alignas(8) unsigned char payload[16] = {};
};
static_assert(sizeof(Variant) == variant_bytes);

/// Values of the model that are alive, by kind; each constructor counts up, each destroy down.
struct LiveCounts {
  int strings = 0;
  int string_names = 0;
  int arrays = 0;
  int dictionaries = 0;
  int packed = 0;
  int objects = 0;
  friend bool operator==(const LiveCounts&, const LiveCounts&) = default;
};

struct PropertyRecord {
  std::int32_t type = 0;
  std::string name;
  std::string class_name;
  std::uint32_t hint = 0;
  std::string hint_string;
  std::uint32_t usage = 0;
  std::int32_t metadata = 0;
};

struct MethodRecord {
  std::string class_name;
  std::string name;
  std::uint32_t flags = 0;
  bool has_return = false;
  PropertyRecord result;
  std::vector<PropertyRecord> args;
  std::uint32_t default_argument_count = 0;
  ClassMethodCall call = nullptr;
  ClassMethodPtrCall ptrcall = nullptr;
  void* userdata = nullptr;
};

struct ClassRecord {
  std::string name;
  std::string parent;
  ClassCreationInfo5 info{};
  std::string icon_path;
};

struct ConstantRecord {
  std::string class_name;
  std::string enum_name;
  std::string name;
  std::int64_t value = 0;
  bool is_bitfield = false;
};

/// One engine object made by `classdb_construct_object2`.
struct Object {
  std::string class_name;
  std::string extension_class;
  ClassInstancePtr instance = nullptr;
};

/// A line a library printed; it is also echoed to standard error.
struct PrintedLine {
  std::string kind;  // "error" or "warning"
  std::string text;
};

/// Everything the fake editor knows; reset between tests with `reset_editor`.
struct Editor {
  std::uint32_t major = 4;
  std::uint32_t minor = 6;
  std::uint32_t patch = 0;
  std::set<std::string> withheld;  // interface functions the editor doesn't offer
  std::map<std::string, ClassRecord> classes;
  std::vector<MethodRecord> methods;
  std::vector<ConstantRecord> constants;
  std::vector<std::string> unregistered;
  std::vector<PrintedLine> printed;
  std::vector<std::string> misuse;  // calls the engine would reject or crash on
  bool refuse_calls = false;        // variant_call fails, as for a method the engine lacks
  LiveCounts live;
};

/// The fake editor's state.
Editor& editor();
/// Forgets every record and counter; offers every function again as Godot 4.6.0.
void reset_editor();
/// The lookup function a library's entry point receives.
InterfaceFunction get_proc_address(const char* name);
/// A library handle to pass to the entry point.
ClassLibraryPtr library_handle();

/// Registered methods of one class, in registration order.
std::vector<const MethodRecord*> methods_of(const std::string& class_name);

/// Creates an instance of a registered class as the engine does for `ClassName.new()`.
Object* create_object(const std::string& class_name);
/// Frees an object made by `create_object`, running the class's free callback.
void free_object(Object* object);

// Values of the model, for passing arguments and reading results.
/// A Variant holding `value` (nil stays nil).
Variant make_variant(const gdext::Value& value);
/// A StringName Variant, for checking conversions to String.
Variant make_string_name_variant(const std::string& text);
/// The value a Variant holds; StringName reads as its text.
gdext::Value read_variant(const Variant& variant);
/// The engine type a Variant holds.
std::int32_t variant_type(const Variant& variant);
void destroy_variant(Variant& variant);

/// A typed value as a pointer call passes it (up to 16 bytes, like the engine's packed arrays).
struct Typed {
  std::int32_t type = variant_nil;
  alignas(8) unsigned char raw[16] = {};
};
/// A typed value of `type` holding `value` (nil: the type's default).
Typed make_typed(const gdext::Value& value, std::int32_t type);
gdext::Value read_typed(const Typed& typed);
void destroy_typed(Typed& typed);

/// The outcome of a Variant call.
struct CallResult {
  CallError error{};
  gdext::Value value;
};
/// Calls a registered method as a script's dynamic call does: every argument as a Variant.
CallResult call_with_variants(const MethodRecord& method, ClassInstancePtr instance,
                              const std::vector<gdext::Value>& args);
/// Calls a registered method as compiled script code does: typed values as the method declares
/// them, and a result slot of the declared type holding its default.
gdext::Value call_with_pointers(const MethodRecord& method, ClassInstancePtr instance,
                                const std::vector<gdext::Value>& args);

}  // namespace velmora::testing::fake

namespace gdext {
/// Prints a value readably in test failures.
void PrintTo(const Value& value, std::ostream* out);
}  // namespace gdext
