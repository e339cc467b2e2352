/*
 * Turns class descriptors into the engine's registration records and supplies the callbacks that
 * the engine invokes afterwards. register_class passes the ClassDesc address as class_userdata and
 * each MethodDesc address as method_userdata. create_instance, free_instance, call_variant and
 * call_pointer cast those pointers back to reach the descriptor, so descriptors must not move or
 * die while registered. The Variant route checks the instance, the argument count and each
 * conversion, and reports failures through CallError. The typed-pointer route converts without
 * checks. Both routes go through run_body, which turns an exception into a logged error and a
 * default Value.
 */
#include "gdext/class_db.hpp"

#include <deque>
#include <exception>
#include <string>

#include "base/fatal.hpp"
#include "gdext/functions.hpp"
#include "gdext/names.hpp"
#include "gdext/print.hpp"
#include "gdext/variant.hpp"

namespace gdext {
namespace {

ArgumentMetadata metadata_of(Type type) {
  return type == Type::Int ? metadata_int_is_int64 : metadata_none;
}

// Const and Mutable methods both require an instance; only Static may run with a null one.
bool needs_instance(const MethodDesc& method) {
  return method.kind != MethodKind::Static;
}

// Runs a body; an exception never crosses into the engine, the caller gets the default result.
Value run_body(const MethodDesc& method, void* instance, std::span<const Value> values) {
  try {
    return method.body(instance, Args{values});
  } catch (const std::exception& e) {
    print_error(std::string(method.name) + " failed: " + e.what());
  }
  // This is reached only after a caught exception.
  return Value();
}

void call_variant(void* method_userdata, ClassInstancePtr instance, const ConstVariantPtr* args,
                  Int argument_count, VariantPtr r_return, CallError* r_error) {
  const auto& method = *static_cast<const MethodDesc*>(method_userdata);
  auto declared = static_cast<Int>(method.args.size());
  *r_error = CallError{call_ok, 0, 0};
  if (needs_instance(method) && !instance) {
    r_error->error = call_error_instance_is_null;
    return;
  }
  // No defaults are registered, so the count must match exactly. For example, two declared
  // arguments and three given report too_many with expected = 2.
  if (argument_count != declared) {
    r_error->error =
        argument_count < declared ? call_error_too_few_arguments : call_error_too_many_arguments;
    r_error->expected = static_cast<std::int32_t>(declared);
    return;
  }
  std::vector<Value> values;
  values.reserve(method.args.size());
  for (std::size_t i = 0; i < method.args.size(); ++i) {
    // The first argument that can't become its declared type stops the call before the body runs.
    std::optional<Value> value = argument_from_variant(args[i], method.args[i].type);
    if (!value) {
      *r_error = CallError{call_error_invalid_argument, static_cast<std::int32_t>(i),
                           static_cast<std::int32_t>(method.args[i].type)};
      return;
    }
    values.push_back(std::move(*value));
  }
  Value result = run_body(method, instance, values);
  // With no declared result, r_return is left untouched. Otherwise even a failed body writes a
  // Value of the declared type.
  if (method.result) write_variant(r_return, result, *method.result);
}

void call_pointer(void* method_userdata, ClassInstancePtr instance, const ConstTypePtr* args,
                  TypePtr r_ret) {
  const auto& method = *static_cast<const MethodDesc*>(method_userdata);
  Value result;
  // This route has no CallError, so a missing instance is only logged and a default result is
  // still written.
  if (needs_instance(method) && !instance) {
    print_error(std::string(method.name) + " called without an instance");
  } else {
    std::vector<Value> values;
    values.reserve(method.args.size());
    for (std::size_t i = 0; i < method.args.size(); ++i) {
      // Unlike the Variant route, nothing is checked here: each pointer is read as the declared
      // type.
      values.push_back(from_typed(args[i], method.args[i].type));
    }
    result = run_body(method, instance, values);
  }
  if (method.result && r_ret) write_typed(r_ret, result, *method.result);
}

ObjectPtr create_instance(void* class_userdata, Bool /*notify_postinitialize*/) {
  const auto& desc = *static_cast<const ClassDesc*>(class_userdata);
  // The parent name selects the engine class that is constructed. The class's own name binds the
  // instance to it.
  OwnedStringName parent(desc.parent);
  OwnedStringName name(desc.name);
  ObjectPtr object = functions().classdb_construct_object2(parent.ptr());
  void* instance = nullptr;
  try {
    instance = desc.create();
  } catch (const std::exception& e) {
    // The engine object already exists with no instance attached when this is reached.
    velmora::fatal(std::string("creating an instance failed: ") + e.what());
  }
  functions().object_set_instance(object, name.ptr(), instance);
  return object;
}

void free_instance(void* class_userdata, ClassInstancePtr instance) {
  // The engine passes back the pointer that create returned; destroy releases it.
  static_cast<const ClassDesc*>(class_userdata)->destroy(instance);
}

// Every registered property carries an empty class name, no hint and default usage. The pointers
// are borrowed from the caller's strings.
PropertyInfo property(Type type, OwnedStringName& name, OwnedStringName& no_class,
                      OwnedString& no_hint) {
  return PropertyInfo{
      static_cast<VariantType>(type), name.ptr(), no_class.ptr(), property_hint_none, no_hint.ptr(),
      property_usage_default};
}

void register_method(OwnedStringName& class_name, const MethodDesc& method) {
  OwnedStringName name(method.name);
  OwnedStringName empty_name("");
  OwnedString empty_text("");
  std::deque<OwnedStringName> arg_names;  // stays put while the records point into it
  std::vector<PropertyInfo> args;
  std::vector<ArgumentMetadata> metadata;
  for (const ArgDesc& arg : method.args) {
    // Unlike a vector, growing a deque never moves the earlier names that the records already
    // point to.
    arg_names.emplace_back(arg.name);
    args.push_back(property(arg.type, arg_names.back(), empty_name, empty_text));
    metadata.push_back(metadata_of(arg.type));
  }
  // A nil-typed record is built even without a result, but it is passed only when a result exists.
  Type result = method.result.value_or(Type::Nil);
  PropertyInfo result_info = property(result, empty_name, empty_name, empty_text);
  ClassMethodInfo info{};
  info.name = name.ptr();
  // The engine hands this back to both call routes, so desc.methods must not be resized while the
  // class is registered.
  info.method_userdata = const_cast<MethodDesc*>(&method);
  info.call_func = call_variant;
  info.ptrcall_func = call_pointer;
  // The values of MethodKind are already flag sums.
  info.method_flags = static_cast<std::uint32_t>(method.kind);
  info.has_return_value = method.result.has_value();
  info.return_value_info = method.result ? &result_info : nullptr;
  info.return_value_metadata = metadata_of(result);
  info.argument_count = static_cast<std::uint32_t>(args.size());
  info.arguments_info = args.data();
  info.arguments_metadata = metadata.data();
  // Every record points into locals of this function, which end when it returns.
  functions().classdb_register_extension_class_method(library(), class_name.ptr(), &info);
}

}  // namespace

void register_class(const ClassDesc& desc) {
  const Functions& fn = functions();
  OwnedStringName name(desc.name);
  OwnedStringName parent(desc.parent);
  OwnedString no_icon("");
  ClassCreationInfo5 info{};
  info.is_exposed = 1;
  // Tool classes are registered as not runtime, which matches the header's statement that their
  // editor instances run.
  info.is_runtime = desc.tool ? 0 : 1;
  info.icon_path = no_icon.ptr();
  info.create_instance_func = create_instance;
  info.free_instance_func = free_instance;
  info.class_userdata = const_cast<ClassDesc*>(&desc);
  fn.classdb_register_extension_class5(library(), name.ptr(), parent.ptr(), &info);
  // Methods are registered under the class name, so the class record must come first.
  for (const MethodDesc& method : desc.methods) register_method(name, method);
  // The empty enum name registers plain class constants, and the trailing 0 marks them as not a
  // bitfield.
  OwnedStringName no_enum("");
  for (const ConstantDesc& constant : desc.constants) {
    OwnedStringName constant_name(constant.name);
    fn.classdb_register_extension_class_integer_constant(library(), name.ptr(), no_enum.ptr(),
                                                         constant_name.ptr(), constant.value, 0);
  }
}

void unregister_class(const ClassDesc& desc) {
  OwnedStringName name(desc.name);
  functions().classdb_unregister_extension_class(library(), name.ptr());
}

}  // namespace gdext
