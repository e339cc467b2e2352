// The fake editor's class database: registrations, objects and instances.

#include <map>
#include <string>

#include "fake_values.hpp"

namespace velmora::testing::fake {
namespace {

// A fake string object holds a pointer to a std::string, so reading it goes through two pointer
// levels.
const std::string& text_of(const void* string_object) {
  return **static_cast<std::string* const*>(string_object);
}

// A null string object reads as the empty text, as happens with an optional name or hint.
std::string text_or_empty(const void* string_object) {
  return string_object ? text_of(string_object) : std::string();
}

// Only this variable's address counts as the library handle. check_library logs any other handle
// as misuse.
int library_token;  // its address is the library handle

void check_library(void* library) {
  if (library != &library_token) editor().misuse.push_back("unknown library handle");
}

// Builds a PropertyRecord from one argument or return-value info and its metadata. Null texts
// become empty strings.
PropertyRecord property_record(const PropertyInfo& info, std::int32_t metadata) {
  return PropertyRecord{info.type, text_or_empty(info.name),        text_or_empty(info.class_name),
                        info.hint, text_or_empty(info.hint_string), info.usage,
                        metadata};
}

void register_class5(void* library, const void* name, const void* parent,
                     const ClassCreationInfo5* info) {
  check_library(library);
  // The whole creation info is copied, so a test can later call its create and free callbacks.
  ClassRecord record{text_of(name), text_of(parent), *info, text_or_empty(info->icon_path)};
  record.info.icon_path = nullptr;  // the engine copies the text; the pointer dies with the call
  // A second registration is logged as misuse, and the new record then replaces the old one.
  if (editor().classes.count(record.name)) editor().misuse.push_back("class registered twice");
  editor().classes[record.name] = record;
}

void register_method(void* library, const void* class_name, const ClassMethodInfo* info) {
  check_library(library);
  MethodRecord m;
  m.class_name = text_of(class_name);
  m.name = text_of(info->name);
  m.flags = info->method_flags;
  m.has_return = info->has_return_value != 0;
  // return_value_info is read only when a return value is declared, so a method with no result may
  // pass none.
  if (m.has_return)
    m.result = property_record(*info->return_value_info, info->return_value_metadata);
  // Metadata is read per argument from a parallel array that has argument_count entries.
  for (std::uint32_t i = 0; i < info->argument_count; ++i) {
    m.args.push_back(property_record(info->arguments_info[i], info->arguments_metadata[i]));
  }
  m.default_argument_count = info->default_argument_count;
  m.call = info->call_func;
  m.ptrcall = info->ptrcall_func;
  m.userdata = info->method_userdata;
  // A method for an unregistered class is still stored, and the misuse is logged.
  if (!editor().classes.count(m.class_name)) editor().misuse.push_back("method of unknown class");
  editor().methods.push_back(m);
}

void register_constant(void* library, const void* class_name, const void* enum_name,
                       const void* name, Int value, Bool is_bitfield) {
  check_library(library);
  editor().constants.push_back(
      {text_of(class_name), text_of(enum_name), text_of(name), value, is_bitfield != 0});
}

void unregister_class(void* library, const void* name) {
  check_library(library);
  std::string class_name = text_of(name);
  // An unknown class is logged, yet its methods and constants are still cleared and its name is
  // still appended to unregistered.
  if (!editor().classes.erase(class_name)) editor().misuse.push_back("unregistering unknown class");
  std::erase_if(editor().methods,
                [&](const MethodRecord& m) { return m.class_name == class_name; });
  std::erase_if(editor().constants,
                [&](const ConstantRecord& c) { return c.class_name == class_name; });
  editor().unregistered.push_back(class_name);
}

// The new object carries the name it was built with and an empty extension class.
// object_set_instance fills in the extension class and the instance later.
void* construct_object2(const void* class_name) {
  ++editor().live.objects;
  return new Object{text_of(class_name), "", nullptr};
}

void object_set_instance(void* object, const void* class_name, void* instance) {
  auto* o = static_cast<Object*>(object);
  o->extension_class = text_of(class_name);
  o->instance = instance;
}

}  // namespace

// Installs the class database functions under the interface names the library looks up through
// get_proc_address.
void add_classdb_functions(std::map<std::string, InterfaceFunction>& t) {
  t["classdb_register_extension_class5"] = reinterpret_cast<InterfaceFunction>(register_class5);
  t["classdb_register_extension_class_method"] =
      reinterpret_cast<InterfaceFunction>(register_method);
  t["classdb_register_extension_class_integer_constant"] =
      reinterpret_cast<InterfaceFunction>(register_constant);
  t["classdb_unregister_extension_class"] = reinterpret_cast<InterfaceFunction>(unregister_class);
  t["classdb_construct_object2"] = reinterpret_cast<InterfaceFunction>(construct_object2);
  t["object_set_instance"] = reinterpret_cast<InterfaceFunction>(object_set_instance);
}

// All fake functions share this one function-local state until reset_editor replaces it.
Editor& editor() {
  static Editor state;
  return state;
}

void reset_editor() {
  editor() = Editor{};
}

ClassLibraryPtr library_handle() {
  return &library_token;
}

// The pointers refer into editor().methods, so any later registration or unregistration can
// invalidate them.
std::vector<const MethodRecord*> methods_of(const std::string& class_name) {
  std::vector<const MethodRecord*> found;
  for (const MethodRecord& m : editor().methods) {
    if (m.class_name == class_name) found.push_back(&m);
  }
  return found;
}

// Goes through the registered create callback, as the engine would. The object it returns must
// have had object_set_instance called with this same class name.
Object* create_object(const std::string& class_name) {
  auto found = editor().classes.find(class_name);
  if (found == editor().classes.end()) return nullptr;
  const ClassCreationInfo5& info = found->second.info;
  auto* object = static_cast<Object*>(info.create_instance_func(info.class_userdata, 1));
  if (object && object->extension_class != class_name) {
    editor().misuse.push_back("instance set for another class");
  }
  return object;
}

// The class is found by the object's extension class. If it has been unregistered, only the misuse
// is logged and its free callback is not run.
void free_object(Object* object) {
  auto found = editor().classes.find(object->extension_class);
  if (found == editor().classes.end()) {
    editor().misuse.push_back("freeing an object of an unregistered class");
  } else {
    found->second.info.free_instance_func(found->second.info.class_userdata, object->instance);
  }
  --editor().live.objects;
  delete object;
}

}  // namespace velmora::testing::fake

namespace velmora::testing::fake {

// Builds one fake Variant per argument and passes an array of pointers to them. The result starts
// as a default Variant, is read back, and every Variant is destroyed before returning.
CallResult call_with_variants(const MethodRecord& method, ClassInstancePtr instance,
                              const std::vector<gdext::Value>& args) {
  std::vector<Variant> held;
  for (const gdext::Value& arg : args) held.push_back(make_variant(arg));
  std::vector<const void*> pointers;
  for (const Variant& v : held) pointers.push_back(&v);
  Variant result;
  CallResult outcome;
  method.call(method.userdata, instance, pointers.data(), static_cast<Int>(pointers.size()),
              &result, &outcome.error);
  outcome.value = read_variant(result);
  destroy_variant(result);
  for (Variant& v : held) destroy_variant(v);
  return outcome;
}

gdext::Value call_with_pointers(const MethodRecord& method, ClassInstancePtr instance,
                                const std::vector<gdext::Value>& args) {
  std::vector<Typed> held;
  // Arguments are built as the method's declared parameter types. Extra arguments beyond the
  // declared count are dropped, because this path has no count check.
  for (std::size_t i = 0; i < args.size() && i < method.args.size(); ++i) {
    held.push_back(make_typed(args[i], method.args[i].type));
  }
  std::vector<const void*> pointers;
  for (const Typed& t : held) pointers.push_back(t.raw);
  // The result slot is pre-built as a default of the declared return type, and it is nil when
  // there is none. It is passed as null when the method declares no result, so the read gives nil.
  Typed result = make_typed(gdext::Value(), method.has_return ? method.result.type : variant_nil);
  method.ptrcall(method.userdata, instance, pointers.data(),
                 method.has_return ? result.raw : nullptr);
  gdext::Value value = read_typed(result);
  destroy_typed(result);
  for (Typed& t : held) destroy_typed(t);
  return value;
}

}  // namespace velmora::testing::fake
