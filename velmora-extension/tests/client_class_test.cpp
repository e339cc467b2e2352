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
#include "net/net_handle.hpp"
#include "support/fake_engine_test.hpp"
#include "support/host_harness.hpp"

namespace velmora {
namespace {

namespace fake = testing::fake;

using gdext::Value;

// Holds an instance's call lock on another thread, as a call running there would.
class CallElsewhere {
 public:
  // Takes the instance's call lock on a thread of its own: exclusively for a mutable call, shared
  // otherwise. The constructor returns only after the lock is held, so the test's next call surely
  // finds it taken.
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
          // Keeps the lock until the destructor releases the thread.
          done.wait();
          if (mutable_call)
            calls.unlock();
          else
            calls.unlock_shared();
        });
    is_held.wait();
  }
  // Signals the thread and joins it. The lock is thus unlocked on the thread that locked it, as
  // std::shared_mutex requires.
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
  // Each test gets its own temporary home, a freshly registered class and a new instance. The
  // instance's pointer is cast to the client the tests inspect.
  void SetUp() override {
    FakeEngineTest::SetUp();
    home.emplace(home_dir.path());
    gdext::register_class(velmora_client_class());
    object = fake::create_object("VelmoraClient");
    client = static_cast<VelmoraClient*>(object->instance);
  }
  // Undoes SetUp in reverse: the object is freed before its class is unregistered.
  void TearDown() override {
    fake::free_object(object);
    gdext::unregister_class(velmora_client_class());
    FakeEngineTest::TearDown();
  }
  // Throws for an unknown name instead of handing back a reference to nothing.
  const fake::MethodRecord& method(const std::string& name) {
    for (const fake::MethodRecord* m : fake::methods_of("VelmoraClient")) {
      if (m->name == name) return *m;
    }
    throw std::runtime_error("no method " + name);
  }
  // Goes through the variant call path and fails the test on any call error other than call_ok.
  Value call(const std::string& name, const std::vector<Value>& args = {}) {
    fake::CallResult r = fake::call_with_variants(method(name), client, args);
    EXPECT_EQ(r.error.error, gdext::abi::call_ok);
    return r.value;
  }
  // Queues events as the network side does.
  void queue(std::vector<NetEvent> events) {
    // Goes through with_handle because the test has no session scope. queue_event_always keeps
    // every event, whatever the bounds.
    client->net->shared->with_handle([&](HandleState&, SharedState& state) {
      for (NetEvent& event : events) queue_event_always(state, std::move(event));
    });
  }
  testing::TempDir home_dir;
  std::optional<testing::ConfigHome> home;
  fake::Object* object = nullptr;
  VelmoraClient* client = nullptr;
};

TEST_F(ClientClassTest, ACallDuringAMutableCallIsAbandonedWithTheDefaultResult) {
  // An exclusive hold, as a mutable call running elsewhere would have.
  auto running = std::make_unique<CallElsewhere>(client->calls, true);
  struct Case {
    const char* method;
    std::vector<Value> args;
    Value result;
  };
  // Each expected result is the empty answer of the method's return type: false, "", an empty
  // Array or Dictionary, or nil.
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
    // Both call paths, variants and pointers, must give the same abandoned result.
    EXPECT_EQ(fake::call_with_variants(method(c.method), client, c.args).value, c.result);
    EXPECT_EQ(fake::call_with_pointers(method(c.method), client, c.args), c.result);
    // One notice per abandoned call, so two per case. Only the first line's wording is checked.
    ASSERT_EQ(fake::editor().printed.size(), 2u);
    EXPECT_EQ(fake::editor().printed[0].text,
              "Velmora: a VelmoraClient call overlapped another call on the same instance and was "
              "abandoned");
  }
  EXPECT_EQ(client->documents.bound, "");  // doc_bind never ran
  // Releases the exclusive hold before the static call, though that call needs no instance anyway.
  running.reset();
  // Static methods don't touch an instance.
  EXPECT_EQ(fake::call_with_variants(method("version"), nullptr, {}).value,
            Value("godot-plugin 0.1.0"));
}

TEST_F(ClientClassTest, ConstCallsMayOverlapEachOtherButNotAMutableOne) {
  // A shared hold, as a const call running elsewhere would have.
  auto running = std::make_unique<CallElsewhere>(client->calls, false);
  fake::editor().printed.clear();
  // A const call takes the lock shared too, so it runs alongside the other and prints nothing.
  EXPECT_EQ(fake::call_with_variants(method("doc_is_ready"), client, {Value("res://a.gd")}).value,
            Value(false));
  EXPECT_TRUE(fake::editor().printed.empty());
  // doc_bind needs the lock exclusively, so it is abandoned, printing one notice and leaving
  // nothing bound.
  fake::call_with_variants(method("doc_bind"), client, {Value("res://a.gd")});
  EXPECT_EQ(fake::editor().printed.size(), 1u);
  EXPECT_EQ(client->documents.bound, "");
  running.reset();
  // With the shared hold released, the same call now runs and binds the path.
  fake::call_with_variants(method("doc_bind"), client, {Value("res://a.gd")});
  EXPECT_EQ(client->documents.bound, "res://a.gd");
}

TEST_F(ClientClassTest, WithoutANetworkSideEveryMethodGivesItsNotReadyAnswer) {
  client->net.reset();  // as when networking couldn't start
  struct Case {
    const char* method;
    std::vector<Value> args;
    Value result;
  };
  const Value path("res://a.gd");
  const Case cases[] = {
      {"is_ready", {}, Value(false)},
      {"join_link", {Value("velmora://join?x"), Value("Ann"), Value(false)}, Value("not ready")},
      {"join_local",  // the port is checked after readiness
       {Value(-1), Value("velmora://join?x"), Value("Ann"), Value(false)},
       Value("not ready")},
      {"join_addr",
       {Value("1.2.3.4:5"), Value("k"), Value("Ann"), Value(true)},
       Value("not ready")},
      {"debug_drop", {Value(5)}, Value()},
      {"leave", {}, Value()},
      {"me", {}, Value(0)},
      {"scene_open", {path}, Value(false)},
      {"scene_reopen", {path, Value(3)}, Value(false)},
      {"scene_close", {path}, Value(false)},
      {"scene_op", {path, Value(1), Value(gdext::Bytes{1})}, Value(false)},
      {"scene_live", {path, Value(gdext::Bytes{})}, Value(false)},
      {"scene_note", {path, Value(gdext::Bytes{2})}, Value(false)},
      {"scene_snapshot", {path, Value(1), Value(2), Value(gdext::Bytes{3})}, Value(false)},
      {"my_role", {}, Value("")},
      {"answer_request", {Value(1), Value(true), Value("editor"), Value(false)}, Value(false)},
      {"set_role", {Value(2), Value("viewer")}, Value(false)},
      {"remove_peer", {Value(2), Value(true)}, Value(false)},
      {"unblock", {Value("a@b.c")}, Value(false)},
      {"net_stats", {}, Value(gdext::Dictionary{})},
      {"poll", {}, Value(gdext::Array{})},
      {"set_project_root", {Value("/tmp/project")}, Value()},
      {"files_confirm", {}, Value()},
      {"doc_open", {path, Value("text")}, Value(false)},
      {"doc_paths", {}, Value(gdext::Strings{})},
      {"doc_local", {path, Value("t"), Value(0), Value(1)}, Value(false)},
      {"set_presence", {Value(gdext::Floats(18, 1.0f))}, Value()},
      {"set_status",
       {Value("2D"), Value(""), Value(gdext::Strings{}), Value(""), Value("")},
       Value()},
      {"remote_presence", {}, Value(gdext::Floats{})},
      {"fetch_host_key", {Value("127.0.0.1:1")}, Value()},
      {"start_discovery", {}, Value()},
      {"start_inbox", {}, Value()},
      {"recent", {}, Value(gdext::Array{})},
      {"forget_recent", {Value("velmora://join?x")}, Value()},
      {"google_available", {}, Value(false)},
      {"google_state", {}, Value(gdext::Dictionary{})},
      {"google_sign_in", {}, Value()},
      {"google_sign_out", {}, Value()},
  };
  // Every method must give its not-ready answer on both call paths.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(call(c.method, c.args), c.result);
    EXPECT_EQ(fake::call_with_pointers(method(c.method), client, c.args), c.result);
  }
  // Not-ready answers print nothing to the editor.
  EXPECT_TRUE(fake::editor().printed.empty());
  // Nothing was written to the per-user folder (looking for google.json at start may have
  // made the folder itself).
  const auto folder = home_dir.path() / "config" / "Velmora";
  // Passes when the folder is absent or exists but is empty.
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
}

TEST_F(ClientClassTest, PollGivesEachEventAsADictionaryInQueueOrder) {
  // The color 0x336699 splits into bytes 51, 102 and 153 of 255, giving 0.2, 0.4 and 0.6 in
  // ann_dict. A missing email becomes "".
  PeerInfo ann{1, "Ann", 0x336699, Via::Local, std::nullopt, false, Role::Owner};
  // The lone 0xFF byte is not valid UTF-8, so bo_dict expects it as the three bytes of the Unicode
  // replacement character.
  PeerInfo bo{2, "B\xFFo", 0xFF0000, Via::Tunnel, "bo@x.org", true, Role::Editor};
  // Far below the bounds, nothing is evicted: both Rosters and the presence-like State, Ping and
  // SceneLive all reach poll in order.
  queue({
      net_event::Status{"Connecting...", "Game", SessionState::Connecting},
      net_event::Welcome{1, "Game", false},
      net_event::Roster{{ann, bo}},
      net_event::Roster{},
      net_event::State{2, PresenceState{"2D", "res://s.tscn", {"Node", "Sprite"}, "", "x"}},
      net_event::Ping{12.5},
      net_event::Link{"velmora://join?n=G"},
      net_event::Lan{{LanSession{"Game", "10.0.0.2:47777", "k", "ABCD-EFGH-IJ", 3, false, ""}}},
      net_event::HostKey{"10.0.0.2:47777", "", "", "that address isn't a Velmora session"},
      net_event::Google{},
      net_event::Requests{{RequestInfo{7, "Cy", std::nullopt, Via::Lan, true, "1234"}}},
      net_event::Blocked{{"a@b.c"}},
      net_event::NotAllowed{"viewers can't change scenes"},
      net_event::SceneReady{"res://s.tscn", 4, std::nullopt, true},
      net_event::SceneReady{"res://s.tscn", 5, Bytes{1, 2}, false},
      net_event::SceneOp{"res://s.tscn", 6, 2, 0xFFFFFFFF, Bytes{3}},
      net_event::SceneLive{"res://s.tscn", 2, Bytes{4}},
      net_event::SceneNote{"res://s.tscn", 2, Bytes{5}},
      net_event::SnapshotWanted{"res://s.tscn", 9},
  });
  using D = gdext::Dictionary;
  const D ann_dict{{"id", Value(1)},
                   {"name", Value("Ann")},
                   {"color", Value(gdext::Color{0.2f, 0.4f, 0.6f, 1.0f})},
                   {"via", Value("this PC")},
                   {"email", Value("")},
                   {"verified", Value(false)},
                   {"role", Value("owner")}};
  const D bo_dict{{"id", Value(2)},
                  {"name", Value("B\xEF\xBF\xBDo")},
                  {"color", Value(gdext::Color{1.0f, 0.0f, 0.0f, 1.0f})},
                  {"via", Value("internet")},
                  {"email", Value("bo@x.org")},
                  {"verified", Value(true)},
                  {"role", Value("editor")}};
  // Via values map to "this PC", "internet" and "LAN". A SceneReady without a snapshot still
  // carries an empty "snapshot" with has_snapshot false. The SceneOp id 0xFFFFFFFF is expected as
  // the positive int64 4294967295.
  const gdext::Array expected = {
      Value(D{{"type", Value("status")},
              {"state", Value("connecting")},
              {"message", Value("Connecting...")},
              {"session", Value("Game")}}),
      Value(D{{"type", Value("welcome")},
              {"you", Value(1)},
              {"session", Value("Game")},
              {"resumed", Value(false)}}),
      Value(D{{"type", Value("roster")},
              {"peers", Value(gdext::Array{Value(ann_dict), Value(bo_dict)})}}),
      Value(D{{"type", Value("roster")}, {"peers", Value(gdext::Array{})}}),
      Value(D{{"type", Value("state")},
              {"id", Value(2)},
              {"screen", Value("2D")},
              {"scene", Value("res://s.tscn")},
              {"selection", Value(gdext::Strings{"Node", "Sprite"})},
              {"script", Value("")},
              {"editing", Value("x")}}),
      Value(D{{"type", Value("ping")}, {"ms", Value(12.5)}}),
      Value(D{{"type", Value("link")}, {"link", Value("velmora://join?n=G")}}),
      Value(D{{"type", Value("lan")},
              {"sessions", Value(gdext::Array{Value(D{{"name", Value("Game")},
                                                      {"addr", Value("10.0.0.2:47777")},
                                                      {"key", Value("k")},
                                                      {"fingerprint", Value("ABCD-EFGH-IJ")},
                                                      {"people", Value(3)},
                                                      {"asks", Value(false)},
                                                      {"problem", Value("")}})})}}),
      Value(D{{"type", Value("host_key")},
              {"addr", Value("10.0.0.2:47777")},
              {"key", Value("")},
              {"fingerprint", Value("")},
              {"error", Value("that address isn't a Velmora session")}}),
      Value(D{{"type", Value("google")}}),
      Value(D{{"type", Value("requests")},
              {"requests", Value(gdext::Array{Value(D{{"id", Value(7)},
                                                      {"name", Value("Cy")},
                                                      {"email", Value("")},
                                                      {"via", Value("LAN")},
                                                      {"has_link", Value(true)},
                                                      {"code", Value("1234")}})})}}),
      Value(D{{"type", Value("blocked")}, {"emails", Value(gdext::Strings{"a@b.c"})}}),
      Value(D{{"type", Value("not_allowed")}, {"message", Value("viewers can't change scenes")}}),
      Value(D{{"type", Value("scene_ready")},
              {"path", Value("res://s.tscn")},
              {"seq", Value(4)},
              {"resumed", Value(true)},
              {"has_snapshot", Value(false)},
              {"snapshot", Value(gdext::Bytes{})}}),
      Value(D{{"type", Value("scene_ready")},
              {"path", Value("res://s.tscn")},
              {"seq", Value(5)},
              {"resumed", Value(false)},
              {"has_snapshot", Value(true)},
              {"snapshot", Value(gdext::Bytes{1, 2})}}),
      Value(D{{"type", Value("scene_op")},
              {"path", Value("res://s.tscn")},
              {"seq", Value(6)},
              {"from", Value(2)},
              {"id", Value(std::int64_t{0xFFFFFFFF})},
              {"op", Value(gdext::Bytes{3})}}),
      Value(D{{"type", Value("scene_live")},
              {"path", Value("res://s.tscn")},
              {"from", Value(2)},
              {"data", Value(gdext::Bytes{4})}}),
      Value(D{{"type", Value("scene_note")},
              {"path", Value("res://s.tscn")},
              {"from", Value(2)},
              {"data", Value(gdext::Bytes{5})}}),
      Value(D{
          {"type", Value("snapshot_wanted")}, {"path", Value("res://s.tscn")}, {"req", Value(9)}}),
  };
  // poll hands everything out at once as one Array.
  Value got = call("poll");
  ASSERT_EQ(got.type(), gdext::Type::Array);
  const auto& array = std::get<gdext::Array>(got.data);
  ASSERT_EQ(array.size(), expected.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(array[i], expected[i]);
  }
  EXPECT_EQ(call("poll"), Value(gdext::Array{}));  // each event is handed out once
}

TEST_F(ClientClassTest, AnEndedSessionClosesTheDocumentsBeforeItsDeliveriesApply) {
  struct Case {
    const char* name;
    NetEvent event;
    bool closes;
  };
  // Disconnected, Idle and a fresh (not resumed) Welcome close the open documents, while
  // Reconnecting keeps them open.
  const Case cases[] = {
      {"disconnected", net_event::Status{"Removed", "Game", SessionState::Disconnected}, true},
      {"idle", net_event::Status{"", "Game", SessionState::Idle}, true},
      {"fresh welcome", net_event::Welcome{3, "Game", false}, true},
      {"reconnecting", net_event::Status{"Lost", "Game", SessionState::Reconnecting}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->documents.docs.clear();
    client->documents.docs.emplace("res://a.gd", DocEntry{"x", text_doc_new(), false, false});
    // A separate document holding "x"; its encoded state becomes the queued delivery.
    TextDoc shared = text_doc_new();
    (void)apply_local_text(shared, "x", std::nullopt);
    queue({c.event});
    // Events and deliveries sit in separate queues, and poll handles the event before the
    // delivery.
    client->net->shared->with_handle([&](HandleState&, SharedState& state) {
      (void)queue_delivery(
          state, DocDelivery{"res://a.gd", DocDeliveryKind::State, encode_text_doc(shared)});
    });
    const auto got = std::get<gdext::Array>(call("poll").data);
    EXPECT_EQ(call("doc_paths"), Value(c.closes ? gdext::Strings{} : gdext::Strings{"res://a.gd"}));
    // The event first; the delivery only reaches a document still open.
    ASSERT_EQ(got.size(), c.closes ? 1u : 2u);
    if (!c.closes) {
      // A delivery to a document that is still open yields a doc_ready notice with seeded true.
      EXPECT_EQ(got[1], Value(gdext::Dictionary{{"type", Value("doc_ready")},
                                                {"path", Value("res://a.gd")},
                                                {"seeded", Value(true)}}));
    }
  }
  // Deliveries that find their document closed are dropped without any printed notice.
  EXPECT_TRUE(fake::editor().printed.empty());
}

// These conversions are plain functions, tested without the fake editor.
TEST(DocValues, EditsAndNoticesBecomeDictionariesInKeyOrder) {
  // The Insert text contains multi-byte UTF-8, which must pass through byte for byte.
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
  // A Delete becomes insert false with from and to lines and columns. An Insert becomes insert
  // true with line, col and text.
  EXPECT_EQ(methods::edits_to_array(edits), expected);
  EXPECT_EQ(
      methods::notice_to_dictionary({DocNotice::Kind::Ready, "res://a.gd", true}),
      (gdext::Dictionary{
          {"type", Value("doc_ready")}, {"path", Value("res://a.gd")}, {"seeded", Value(true)}}));
  // A Resynced notice carries only type and path, without the seeded key that Ready has.
  EXPECT_EQ(methods::notice_to_dictionary({DocNotice::Kind::Resynced, "res://a.gd", false}),
            (gdext::Dictionary{{"type", Value("doc_resynced")}, {"path", Value("res://a.gd")}}));
}

}  // namespace
}  // namespace velmora
