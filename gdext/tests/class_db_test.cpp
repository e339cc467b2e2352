/*
 * Tests class registration and both call paths against the fake editor, using a small counter
 * class. The class description sets up one static method, mutable methods, const methods, a method
 * with no result, one whose body returns nil, and one integer constant. SetUp registers the class,
 * and each test then checks what the fake recorded or calls methods through its variant and
 * pointer entry points. Each test unregisters the class before it ends.
 */
#include "gdext/class_db.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/fake_engine_test.hpp"

namespace gdext {
namespace {

namespace fake = velmora::testing::fake;

struct Counter {
  std::int64_t total = 0;
};

// Counts live instances, so a test can check that creating and freeing an object runs the create
// and destroy callbacks exactly once each.
int counters_alive = 0;

void* create_counter() {
  ++counters_alive;
  return new Counter;
}

void destroy_counter(void* instance) {
  --counters_alive;
  delete static_cast<Counter*>(instance);
}

Counter& counter(void* instance) {
  return *static_cast<Counter*>(instance);
}

// A function-local static keeps one description object alive for the whole run, so registration
// and every later unregister_class get the same description.
const ClassDesc& counter_class() {
  static const ClassDesc desc{
      "Counter",
      "RefCounted",
      true,
      create_counter,
      destroy_counter,
      {
          {"label",
           {},
           Type::String,
           MethodKind::Static,
           [](void*, Args) { return Value("counter"); }},
          {"add",
           {{"amount", Type::Int}, {"note", Type::String}},
           Type::Int,
           MethodKind::Mutable,
           [](void* self, Args a) { return Value(counter(self).total += a.integer(0)); }},
          {"total",
           {},
           Type::Int,
           MethodKind::Const,
           [](void* self, Args) { return Value(counter(self).total); }},
          {"echo",
           {{"items", Type::PackedStringArray}, {"flag", Type::Bool}},
           Type::Array,
           MethodKind::Const,
           [](void*, Args a) {
             Array out;
             for (const std::string& s : a.texts(0)) out.push_back(Value(s));
             out.push_back(Value(a.flag(1)));
             return Value(out);
           }},
          {"reset",
           {},
           std::nullopt,
           MethodKind::Mutable,
           [](void* self, Args) {
             counter(self).total = 0;
             return Value();
           }},
          {"nothing_much",
           {},
           Type::Dictionary,
           MethodKind::Const,
           [](void*, Args) { return Value(); }},
      },
      {{"STEP", 19}},
  };
  return desc;
}

class ClassDbTest : public velmora::testing::FakeEngineTest {
 protected:
  // Registration happens before every test, so each test starts with the class already in the fake
  // editor.
  void SetUp() override {
    velmora::testing::FakeEngineTest::SetUp();
    register_class(counter_class());
  }
  // Looks a method up in registration order by name. An unknown name throws instead of returning a
  // dangling reference, so the test fails loudly.
  const fake::MethodRecord& method(const std::string& name) {
    for (const fake::MethodRecord* m : fake::methods_of("Counter")) {
      if (m->name == name) return *m;
    }
    throw std::runtime_error("no method " + name);
  }
};

TEST_F(ClassDbTest, RegistersAToolClassWithMethodsInOrderAndItsConstant) {
  const fake::ClassRecord& record = fake::editor().classes.at("Counter");
  EXPECT_EQ(record.parent, "RefCounted");
  EXPECT_EQ(record.info.is_runtime, 0);  // a tool class runs in the editor
  EXPECT_EQ(record.info.is_exposed, 1);
  EXPECT_EQ(record.info.is_virtual, 0);
  EXPECT_EQ(record.info.is_abstract, 0);
  EXPECT_EQ(record.icon_path, "");
  EXPECT_NE(record.info.create_instance_func, nullptr);
  EXPECT_NE(record.info.free_instance_func, nullptr);

  // Methods must come back in declaration order. The static label, the mutable add and reset, and
  // the const methods each get their own flag value, and methods of the same kind share that
  // value.
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  for (const fake::MethodRecord* m : fake::methods_of("Counter"))
    seen.emplace_back(m->name, m->flags);
  std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"label", 33}, {"add", 1}, {"total", 5}, {"echo", 5}, {"reset", 1}, {"nothing_much", 5}};
  EXPECT_EQ(seen, expected);

  const fake::MethodRecord& add = method("add");
  ASSERT_EQ(add.args.size(), 2u);
  EXPECT_EQ(add.args[0].name, "amount");
  // An Int argument or result carries the 64-bit integer metadata, while String and Array carry
  // none.
  EXPECT_EQ(add.args[0].type, variant_int);
  EXPECT_EQ(add.args[0].metadata, metadata_int_is_int64);
  EXPECT_EQ(add.args[1].name, "note");
  EXPECT_EQ(add.args[1].type, variant_string);
  EXPECT_EQ(add.args[1].metadata, metadata_none);
  for (const fake::PropertyRecord& arg : add.args) {
    EXPECT_EQ(arg.hint, property_hint_none);
    EXPECT_EQ(arg.hint_string, "");
    EXPECT_EQ(arg.usage, property_usage_default);
    EXPECT_EQ(arg.class_name, "");
  }
  EXPECT_TRUE(add.has_return);
  EXPECT_EQ(add.result.type, variant_int);
  EXPECT_EQ(add.result.metadata, metadata_int_is_int64);
  EXPECT_EQ(add.default_argument_count, 0u);
  EXPECT_EQ(method("echo").result.metadata, metadata_none);
  // reset declares no result type, so it registers without a return value.
  EXPECT_FALSE(method("reset").has_return);

  // The description's single constant STEP = 19 is registered with an empty enum name and as not a
  // bitfield.
  ASSERT_EQ(fake::editor().constants.size(), 1u);
  const fake::ConstantRecord& constant = fake::editor().constants[0];
  EXPECT_EQ(std::tuple(constant.class_name, constant.enum_name, constant.name, constant.value,
                       constant.is_bitfield),
            std::tuple(std::string("Counter"), std::string(), std::string("STEP"), std::int64_t{19},
                       false));
  unregister_class(counter_class());
}

TEST_F(ClassDbTest, MethodsGiveTheSameResultsThroughBothCallPaths) {
  fake::Object* object = fake::create_object("Counter");
  ASSERT_NE(object, nullptr);
  // The engine object is built as the parent class. The Counter instance is attached to it
  // afterwards, and object->instance is that pointer.
  EXPECT_EQ(object->class_name, "RefCounted");
  EXPECT_EQ(counters_alive, 1);
  void* self = object->instance;

  // The total starts at 0. The variant call adds 5 and returns 5, the pointer call adds -7 and
  // returns -2, and total then reads -2 through the pointer path.
  fake::CallResult added = fake::call_with_variants(method("add"), self, {Value(5), Value("n")});
  EXPECT_EQ(added.error.error, call_ok);
  EXPECT_EQ(added.value, Value(5));
  EXPECT_EQ(fake::call_with_pointers(method("add"), self, {Value(-7), Value("n")}), Value(-2));
  EXPECT_EQ(fake::call_with_pointers(method("total"), self, {}), Value(-2));

  // echo returns the texts in order followed by the flag, so ["a", "b"] with true gives ["a", "b",
  // true].
  Value echoed(Array{Value("a"), Value("b"), Value(true)});
  std::vector<Value> echo_args = {Value(Strings{"a", "b"}), Value(true)};
  EXPECT_EQ(fake::call_with_variants(method("echo"), self, echo_args).value, echoed);
  EXPECT_EQ(fake::call_with_pointers(method("echo"), self, echo_args), echoed);

  fake::CallResult reset = fake::call_with_variants(method("reset"), self, {});
  EXPECT_EQ(reset.error.error, call_ok);
  EXPECT_EQ(reset.value, Value());
  EXPECT_EQ(counter(self).total, 0);

  // A nil body result gives the declared type's default on both paths.
  EXPECT_EQ(fake::call_with_variants(method("nothing_much"), self, {}).value, Value(Dictionary{}));
  EXPECT_EQ(fake::call_with_pointers(method("nothing_much"), self, {}), Value(Dictionary{}));

  fake::free_object(object);
  EXPECT_EQ(counters_alive, 0);
  unregister_class(counter_class());
}

// Only the variant path checks calls. Each case must fail with the given error, argument index and
// expected value, and must leave the result nil.
TEST_F(ClassDbTest, VariantCallsCheckInstanceCountAndTypes) {
  fake::Object* object = fake::create_object("Counter");
  void* self = object->instance;
  struct Case {
    const char* name;
    const char* method;
    void* instance;
    std::vector<Value> args;
    CallError expected;
  };
  // For a count error the expected value is the parameter count: 2 for add, and 0 for label. For a
  // type error it is the argument index and the variant type that was wanted. A nil argument for a
  // String parameter is refused, and so are Bytes for a PackedStringArray parameter.
  const Case cases[] = {
      {"too few", "add", self, {Value(1)}, {call_error_too_few_arguments, 0, 2}},
      {"none", "add", self, {}, {call_error_too_few_arguments, 0, 2}},
      {"too many",
       "add",
       self,
       {Value(1), Value("n"), Value(2)},
       {call_error_too_many_arguments, 0, 2}},
      {"text for int",
       "add",
       self,
       {Value("1"), Value("n")},
       {call_error_invalid_argument, 0, variant_int}},
      {"int for text",
       "add",
       self,
       {Value(1), Value(2)},
       {call_error_invalid_argument, 1, variant_string}},
      {"nil for text",
       "add",
       self,
       {Value(1), Value()},
       {call_error_invalid_argument, 1, variant_string}},
      {"bytes for texts",
       "echo",
       self,
       {Value(Bytes{}), Value(true)},
       {call_error_invalid_argument, 0, variant_packed_string_array}},
      {"no instance", "total", nullptr, {}, {call_error_instance_is_null, 0, 0}},
      {"arguments to a static method",
       "label",
       nullptr,
       {Value(1)},
       {call_error_too_many_arguments, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::CallResult r = fake::call_with_variants(method(c.method), c.instance, c.args);
    EXPECT_EQ(std::tuple(r.error.error, r.error.argument, r.error.expected),
              std::tuple(c.expected.error, c.expected.argument, c.expected.expected));
    EXPECT_EQ(r.value, Value());
  }
  // Every case above uses add only in ways that fail, so a total still at 0 shows that no body
  // ran.
  EXPECT_EQ(counter(self).total, 0);  // no failed call ran its body
  fake::free_object(object);
  unregister_class(counter_class());
}

TEST_F(ClassDbTest, StaticMethodsRunWithoutAnInstance) {
  // A static method takes a null instance and still succeeds on both paths.
  fake::CallResult r = fake::call_with_variants(method("label"), nullptr, {});
  EXPECT_EQ(r.error.error, call_ok);
  EXPECT_EQ(r.value, Value("counter"));
  EXPECT_EQ(fake::call_with_pointers(method("label"), nullptr, {}), Value("counter"));
  unregister_class(counter_class());
}

TEST_F(ClassDbTest, UnregisteringRemovesTheClassAndItsMethods) {
  // Unregistering must drop the class record and all of its methods, and must log the name once in
  // the fake's unregistered list.
  unregister_class(counter_class());
  EXPECT_EQ(fake::editor().classes.count("Counter"), 0u);
  EXPECT_TRUE(fake::methods_of("Counter").empty());
  EXPECT_EQ(fake::editor().unregistered, std::vector<std::string>{"Counter"});
}

}  // namespace
}  // namespace gdext
