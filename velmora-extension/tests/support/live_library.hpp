#pragma once
// The built libvelmora.so in the fake editor with instances of VelmoraClient called through the
// engine's Variant path, for tests that join them to the real velmora-host: the fixture that
// loads the library and frees what a test made, and an editor client that polls as an editor
// does each frame.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_editor.hpp"
#include "support/hang_limit.hpp"
#include "support/host_harness.hpp"
#include "support/loaded_library.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;
using gdext::Dictionary;
using gdext::Value;

inline const Value& field(const Dictionary& dict, const std::string& key) {
  for (const auto& [name, value] : dict) {
    if (name == key) return value;
  }
  static const Value none;
  ADD_FAILURE() << "no key " << key;
  return none;
}

inline std::vector<std::string> keys(const Dictionary& dict) {
  std::vector<std::string> names;
  for (const auto& entry : dict) names.push_back(entry.first);
  return names;
}

inline std::string text(const Value& value) {
  const auto* s = std::get_if<std::string>(&value.data);
  return s ? *s : std::string("<not a String>");
}

inline bool is(const Dictionary& event, const std::string& type) {
  return text(field(event, "type")) == type;
}

// One VelmoraClient instance of the fake editor, called through the engine's Variant path, with
// everything its poll() has given so far.
struct EditorClient {
  std::function<const fake::MethodRecord&(const std::string&)> method;
  fake::Object* object = nullptr;
  std::vector<Dictionary> events;

  Value call(const std::string& name, const std::vector<Value>& args = {}) {
    fake::CallResult r = fake::call_with_variants(method(name), object->instance, args);
    EXPECT_EQ(r.error.error, gdext::abi::call_ok) << name;
    return r.value;
  }
  void poll() {
    Value got = call("poll");
    for (const Value& event : std::get<gdext::Array>(got.data)) {
      events.push_back(std::get<Dictionary>(event.data));
    }
  }
  // Polls as the editor does each frame until an event after `from` matches.
  std::optional<std::size_t> wait(const std::function<bool(const Dictionary&)>& match,
                                  std::size_t from = 0, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + hang_limit(limit);
    while (true) {
      poll();
      for (std::size_t i = from; i < events.size(); ++i) {
        if (match(events[i])) return i;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(16ms);
    }
  }
  std::optional<std::size_t> wait_status(const std::string& state, std::size_t from = 0) {
    return wait(
        [&](const Dictionary& e) { return is(e, "status") && text(field(e, "state")) == state; },
        from);
  }
  std::optional<std::size_t> wait_type(const std::string& type, std::size_t from = 0) {
    return wait([&](const Dictionary& e) { return is(e, type); }, from);
  }
  // Polls until the document's text is `want`.
  bool wait_text(const std::string& path, const std::string& want) {
    return wait_until([&] {
      poll();
      return text(call("doc_text", {Value(path)})) == want;
    });
  }
  std::vector<std::string> types(std::size_t from = 0) const {
    std::vector<std::string> names;
    for (std::size_t i = from; i < events.size(); ++i)
      names.push_back(text(field(events[i], "type")));
    return names;
  }
};

class LiveLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset_editor(); }

  void TearDown() override {
    for (fake::Object* object : objects_) {
      if (object) fake::free_object(object);
    }
    if (library_.handle) dlclose(library_.handle);
    EXPECT_EQ(fake::editor().live, fake::LiveCounts{}) << "engine values left alive";
    EXPECT_EQ(fake::editor().misuse, std::vector<std::string>{});
    fake::reset_editor();
  }

  // Loads the library as a running editor does and registers the class.
  void start() { library_.start(); }

  void stop_and_unload() {
    library_.stop();
    library_.unload();
  }

  const fake::MethodRecord& method(const std::string& name) { return client_method(name); }

  EditorClient make_client() {
    objects_.push_back(fake::create_object("VelmoraClient"));
    return EditorClient{
        [this](const std::string& name) -> const fake::MethodRecord& { return method(name); },
        objects_.back(),
        {}};
  }

  // Frees an instance as the engine does when its last reference goes.
  void free_client(EditorClient& client) {
    std::erase(objects_, client.object);
    fake::free_object(client.object);
    client.object = nullptr;
  }

  TempDir root_;
  std::vector<fake::Object*> objects_;
  LoadedLibrary library_;
};

}  // namespace velmora::testing
