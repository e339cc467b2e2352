// VelmoraClient registered in-process into the fake editor: what only the class code decides.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "gdext/class_db.hpp"
#include "lib/client.hpp"
#include "lib/client_class.hpp"
#include "lib/client_methods.hpp"
#include "support/fake_engine_test.hpp"

namespace velmora {
namespace {

namespace fake = testing::fake;

using gdext::Value;

// Holds an instance's call lock on another thread, as a call running there would.
class CallElsewhere {
 public:
  CallElsewhere(std::shared_mutex& calls, bool mutable_call) {
    std::promise<void> held;
    std::future<void> is_held = held.get_future();
    thread_ = std::thread(
        [&calls, mutable_call, held = std::move(held), done = done_.get_future()]() mutable {
          if (mutable_call)
            calls.lock();
          else
            calls.lock_shared();
          held.set_value();
          done.wait();
          if (mutable_call)
            calls.unlock();
          else
            calls.unlock_shared();
        });
    is_held.wait();
  }
  ~CallElsewhere() {
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> done_;
  std::thread thread_;
};

class ClientClassTest : public testing::FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    gdext::register_class(velmora_client_class());
    object = fake::create_object("VelmoraClient");
    client = static_cast<VelmoraClient*>(object->instance);
  }
  void TearDown() override {
    fake::free_object(object);
    gdext::unregister_class(velmora_client_class());
    FakeEngineTest::TearDown();
  }
  const fake::MethodRecord& method(const std::string& name) {
    for (const fake::MethodRecord* m : fake::methods_of("VelmoraClient")) {
      if (m->name == name) return *m;
    }
    throw std::runtime_error("no method " + name);
  }
  fake::Object* object = nullptr;
  VelmoraClient* client = nullptr;
};

TEST_F(ClientClassTest, ACallDuringAMutableCallIsAbandonedWithTheDefaultResult) {
  auto running = std::make_unique<CallElsewhere>(client->calls, true);
  struct Case {
    const char* method;
    std::vector<Value> args;
    Value result;
  };
  const Case cases[] = {
      {"is_ready", {}, Value(false)},
      {"doc_text", {Value("res://a.gd")}, Value("")},
      {"poll", {}, Value(gdext::Array{})},
      {"net_stats", {}, Value(gdext::Dictionary{})},
      {"doc_bind", {Value("res://a.gd")}, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    fake::editor().printed.clear();
    EXPECT_EQ(fake::call_with_variants(method(c.method), client, c.args).value, c.result);
    EXPECT_EQ(fake::call_with_pointers(method(c.method), client, c.args), c.result);
    ASSERT_EQ(fake::editor().printed.size(), 2u);
    EXPECT_EQ(fake::editor().printed[0].text,
              "Velmora: a VelmoraClient call overlapped another call on the same instance and was "
              "abandoned");
  }
  EXPECT_EQ(client->documents.bound, "");  // doc_bind never ran
  running.reset();
  // Static methods don't touch an instance.
  EXPECT_EQ(fake::call_with_variants(method("version"), nullptr, {}).value,
            Value("godot-plugin 0.1.0"));
}

TEST_F(ClientClassTest, ConstCallsMayOverlapEachOtherButNotAMutableOne) {
  auto running = std::make_unique<CallElsewhere>(client->calls, false);
  fake::editor().printed.clear();
  EXPECT_EQ(fake::call_with_variants(method("doc_is_ready"), client, {Value("res://a.gd")}).value,
            Value(false));
  EXPECT_TRUE(fake::editor().printed.empty());
  fake::call_with_variants(method("doc_bind"), client, {Value("res://a.gd")});
  EXPECT_EQ(fake::editor().printed.size(), 1u);
  EXPECT_EQ(client->documents.bound, "");
  running.reset();
  fake::call_with_variants(method("doc_bind"), client, {Value("res://a.gd")});
  EXPECT_EQ(client->documents.bound, "res://a.gd");
}

TEST(DocValues, EditsAndNoticesBecomeDictionariesInKeyOrder) {
  std::vector<EditorEdit> edits = {{EditorEdit::Delete{1, 2, 3, 4}},
                                   {EditorEdit::Insert{"x\xC3\xA9", 5, 6}}};
  gdext::Array expected = {
      Value(gdext::Dictionary{{"insert", Value(false)},
                              {"from_line", Value(1)},
                              {"from_col", Value(2)},
                              {"to_line", Value(3)},
                              {"to_col", Value(4)}}),
      Value(gdext::Dictionary{{"insert", Value(true)},
                              {"line", Value(5)},
                              {"col", Value(6)},
                              {"text", Value("x\xC3\xA9")}}),
  };
  EXPECT_EQ(methods::edits_to_array(edits), expected);
  EXPECT_EQ(
      methods::notice_to_dictionary({DocNotice::Kind::Ready, "res://a.gd", true}),
      (gdext::Dictionary{
          {"type", Value("doc_ready")}, {"path", Value("res://a.gd")}, {"seeded", Value(true)}}));
  EXPECT_EQ(methods::notice_to_dictionary({DocNotice::Kind::Resynced, "res://a.gd", false}),
            (gdext::Dictionary{{"type", Value("doc_resynced")}, {"path", Value("res://a.gd")}}));
}

}  // namespace
}  // namespace velmora
