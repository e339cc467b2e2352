// The built libvelmora.so loaded into the fake editor, as the Godot editor loads it.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/rfc4648.hpp"
#include "crypto/host_key.hpp"
#include "support/fake_editor.hpp"
#include "support/host_harness.hpp"
#include "support/loaded_library.hpp"

namespace {

namespace fake = velmora::testing::fake;
using gdext::Value;
using namespace gdext::abi;

// Short names for the engine's variant type codes, so the method table and sample() below stay one
// row per method.
constexpr std::int32_t S = variant_string, I = variant_int, B = variant_bool,
                       D = variant_dictionary, A = variant_array, PBA = variant_packed_byte_array,
                       PF = variant_packed_float32_array, PSA = variant_packed_string_array;
// Flags each registered method must carry; static_flags is also how the argument-error test
// decides which methods get called with a null instance.
constexpr std::uint32_t static_flags = 33, const_flags = 5, mutable_flags = 1;

// One method as the class must register it: its name, each argument as a (name, variant type) pair
// in call order, the result type or nullopt when the method returns nothing, and its flags.
struct ExpectedMethod {
  const char* name;
  std::vector<std::pair<std::string, std::int32_t>> args;
  std::optional<std::int32_t> result;
  std::uint32_t flags;
};

// The class's scripting interface, in registration order.
const std::vector<ExpectedMethod>& expected_methods() {
  // The order matters twice: the registration test compares entry i with the i-th registered
  // method, and the call test requires its cases in this same order. The 48 entries here are also
  // asserted as counts in two tests, so adding a method means changing the table, both counts and
  // the case list.
  static const std::vector<ExpectedMethod> methods = {
      {"version", {}, S, static_flags},
      {"is_ready", {}, B, const_flags},
      {"join_link", {{"link", S}, {"name", S}, {"use_google", B}}, S, const_flags},
      {"join_local", {{"port", I}, {"link", S}, {"name", S}, {"use_google", B}}, S, const_flags},
      {"join_addr", {{"addr", S}, {"key", S}, {"name", S}, {"use_google", B}}, S, const_flags},
      {"debug_drop", {{"secs", I}}, std::nullopt, const_flags},
      {"leave", {}, std::nullopt, const_flags},
      {"me", {}, I, const_flags},
      {"scene_open", {{"path", S}}, B, const_flags},
      {"scene_reopen", {{"path", S}, {"since", I}}, B, const_flags},
      {"scene_close", {{"path", S}}, B, const_flags},
      {"scene_op", {{"path", S}, {"id", I}, {"op", PBA}}, B, const_flags},
      {"scene_live", {{"path", S}, {"data", PBA}}, B, const_flags},
      {"scene_note", {{"path", S}, {"data", PBA}}, B, const_flags},
      {"scene_snapshot", {{"path", S}, {"req", I}, {"seq", I}, {"data", PBA}}, B, const_flags},
      {"my_role", {}, S, const_flags},
      {"answer_request",
       {{"request", I}, {"accept", B}, {"role", S}, {"always", B}},
       B,
       const_flags},
      {"set_role", {{"peer", I}, {"role", S}}, B, const_flags},
      {"remove_peer", {{"peer", I}, {"ban", B}}, B, const_flags},
      {"unblock", {{"email", S}}, B, const_flags},
      {"net_stats", {}, D, const_flags},
      {"poll", {}, A, mutable_flags},
      {"set_project_root", {{"root", S}}, std::nullopt, const_flags},
      {"files_confirm", {}, std::nullopt, const_flags},
      {"doc_open", {{"path", S}, {"text", S}}, B, mutable_flags},
      {"doc_close", {{"path", S}}, std::nullopt, mutable_flags},
      {"doc_paths", {}, PSA, const_flags},
      {"doc_is_ready", {{"path", S}}, B, const_flags},
      {"doc_bind", {{"path", S}}, std::nullopt, mutable_flags},
      {"doc_text", {{"path", S}}, S, const_flags},
      {"doc_local",
       {{"path", S}, {"text", S}, {"caret_line", I}, {"caret_col", I}},
       B,
       mutable_flags},
      {"doc_undo", {{"path", S}}, B, mutable_flags},
      {"doc_redo", {{"path", S}}, B, mutable_flags},
      {"doc_break_undo", {{"path", S}}, std::nullopt, mutable_flags},
      {"doc_take_edits", {{"path", S}}, A, mutable_flags},
      {"set_presence", {{"flat", PF}}, std::nullopt, const_flags},
      {"set_status",
       {{"screen", S}, {"scene", S}, {"selection", PSA}, {"script", S}, {"editing", S}},
       std::nullopt,
       const_flags},
      {"remote_presence", {}, PF, const_flags},
      {"fetch_host_key", {{"addr", S}}, std::nullopt, const_flags},
      {"start_discovery", {}, std::nullopt, const_flags},
      {"start_inbox", {}, std::nullopt, const_flags},
      {"recent", {}, A, const_flags},
      {"forget_recent", {{"link", S}}, std::nullopt, const_flags},
      {"google_available", {}, B, const_flags},
      {"google_state", {}, D, const_flags},
      {"google_sign_in", {}, std::nullopt, const_flags},
      {"google_sign_out", {}, std::nullopt, const_flags},
      {"fingerprint", {{"key", S}}, S, static_flags},
  };
  return methods;
}

// A plausible argument of each type.
Value sample(std::int32_t type) {
  // Only argument types are covered; D and A occur only as results in the table, so they fall
  // through to an empty Value. The PF sample has 19 floats, the same number as the PRESENCE_STRIDE
  // constant checked in the registration test.
  switch (type) {
    case S:
      return Value("res://main.gd");
    case I:
      return Value(1);
    case B:
      return Value(true);
    case PBA:
      return Value(gdext::Bytes{1, 2, 3});
    case PF:
      return Value(gdext::Floats(19, 0.5f));
    case PSA:
      return Value(gdext::Strings{"Node2D"});
  }
  return Value();
}

// The names of the symbols a shared library defines for others to use (its dynamic symbol
// table without undefined entries and without local ones).
std::set<std::string> defined_dynamic_symbols(const char* path) {
  // The whole file is read into memory; at() then turns any header, section or symbol read past
  // its end into a runtime_error instead of reading outside the buffer.
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto at = [&](std::size_t offset, std::size_t size) {
    if (offset + size > bytes.size()) throw std::runtime_error("truncated ELF file");
    return bytes.data() + offset;
  };
  Elf64_Ehdr header;
  // memcpy rather than a pointer cast, because a vector<char> gives no alignment guarantee for the
  // Elf64 structs. The layout is read as 64-bit ELF.
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  std::set<std::string> names;
  // Each section header sits at e_shoff plus i times e_shentsize; only the dynamic symbol table is
  // read, so static-only symbols never count.
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, at(header.e_shoff + i * header.e_shentsize, sizeof section),
                sizeof section);
    if (section.sh_type != SHT_DYNSYM) continue;
    // A dynamic symbol section's sh_link gives the index of the string table that holds its
    // symbols' names.
    Elf64_Shdr strings;
    std::memcpy(&strings, at(header.e_shoff + section.sh_link * header.e_shentsize, sizeof strings),
                sizeof strings);
    // Entry count is section size over the symbol entry size, e.g. 96 bytes of 24-byte Elf64_Sym
    // entries give 4 symbols.
    for (std::size_t s = 0; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, at(section.sh_offset + s * sizeof symbol, sizeof symbol), sizeof symbol);
      // Undefined entries are what the library imports and local ones aren't visible to others;
      // global and weak definitions are kept.
      if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_BIND(symbol.st_info) == STB_LOCAL) continue;
      // st_name is an offset into the string table; the name is taken as the NUL-terminated string
      // starting there.
      names.insert(at(strings.sh_offset + symbol.st_name, 1));
    }
  }
  return names;
}

// One sample per declared argument, in declaration order; argument names play no part.
std::vector<Value> samples_for(const ExpectedMethod& method) {
  std::vector<Value> args;
  for (const auto& [name, type] : method.args) args.push_back(sample(type));
  return args;
}

class LibraryTest : public ::testing::Test {
 protected:
  // Instances run their network side, which keeps its files in this test's own per-user
  // folder.
  void SetUp() override {
    // Clears whatever an earlier test left in the fake editor before this one records anything.
    fake::reset_editor();
    home_.emplace(home_dir_.path());
  }

  // Runs after every test, so each one is also checked for engine values it left alive and for
  // recorded misuse of the engine interface.
  void TearDown() override {
    // A test that stops without unloading is unloaded here; one that already unloaded is skipped.
    if (library_.handle) unload();
    EXPECT_EQ(fake::editor().live, fake::LiveCounts{}) << "engine values left alive";
    EXPECT_EQ(fake::editor().misuse, std::vector<std::string>{});
    // Reset after the checks so a failing test's leftovers can't reach the next test.
    fake::reset_editor();
  }

  // Returns the entry point's answer: 0 when the library refuses the editor, 1 when it accepts.
  Bool load() { return library_.load(); }
  void start() { library_.start(); }
  void stop() { library_.stop(); }
  void unload() { library_.unload(); }
  // The fake's record of a registered VelmoraClient method, which carries the call functions both
  // call paths use.
  const fake::MethodRecord& method(const std::string& name) {
    return velmora::testing::client_method(name);
  }

  // Each printed line as "kind: text", so whole output can be compared with one expected vector.
  std::vector<std::string> errors() {
    std::vector<std::string> lines;
    for (const auto& line : fake::editor().printed) lines.push_back(line.kind + ": " + line.text);
    return lines;
  }

  velmora::testing::TempDir home_dir_;
  std::optional<velmora::testing::ConfigHome> home_;
  velmora::testing::LoadedLibrary library_;
  // Bound at construction to the library's initialization record; it is declared after library_,
  // so library_ exists when the reference binds. Tests use it to drive levels by hand.
  Initialization& init_ = library_.init;
};

TEST_F(LibraryTest, RefusesGodot45AndLoadsInGodot46) {
  // With minor 5 the fake reports Godot 4.5.0, which load() refuses with one printed error and no
  // class registered.
  fake::editor().minor = 5;
  EXPECT_EQ(load(), 0);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "error: Velmora needs Godot 4.6 or newer; this editor is Godot 4.5.0"});
  EXPECT_TRUE(fake::editor().classes.empty());
  unload();

  // Resetting restores the fake editor that start() then loads into without any printed error.
  fake::reset_editor();
  start();
  EXPECT_TRUE(errors().empty());
  // The library asks to be started no earlier than the scene level.
  EXPECT_EQ(init_.minimum_initialization_level, init_scene);
  EXPECT_EQ(fake::editor().classes.count("VelmoraClient"), 1u);
  stop();
}

TEST_F(LibraryTest, RegistersOneToolClassWithItsMethodsInOrderAndTheConstant) {
  start();
  ASSERT_EQ(fake::editor().classes.size(), 1u);
  const fake::ClassRecord& record = fake::editor().classes.at("VelmoraClient");
  EXPECT_EQ(record.parent, "RefCounted");
  // Exposed, not virtual, not abstract and not runtime-only; with no virtual or notification
  // callbacks.
  EXPECT_EQ(std::tuple(record.info.is_virtual, record.info.is_abstract, record.info.is_exposed,
                       record.info.is_runtime),
            std::tuple(0, 0, 1, 0));
  EXPECT_EQ(record.info.get_virtual_func, nullptr);
  EXPECT_EQ(record.info.notification_func, nullptr);

  // Registration order is compared entry by entry against expected_methods().
  std::vector<const fake::MethodRecord*> registered = fake::methods_of("VelmoraClient");
  ASSERT_EQ(registered.size(), 48u);
  for (std::size_t i = 0; i < registered.size(); ++i) {
    const ExpectedMethod& want = expected_methods()[i];
    const fake::MethodRecord& got = *registered[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.default_argument_count, 0u);
    ASSERT_EQ(got.args.size(), want.args.size());
    for (std::size_t a = 0; a < want.args.size(); ++a) {
      EXPECT_EQ(std::pair(got.args[a].name, got.args[a].type), want.args[a]);
      // Integer arguments must say they are 64-bit; every other type carries no metadata.
      EXPECT_EQ(got.args[a].metadata, want.args[a].second == I ? metadata_int_is_int64 : 0);
      EXPECT_EQ(std::tuple(got.args[a].hint, got.args[a].usage, got.args[a].hint_string),
                std::tuple(0u, property_usage_default, std::string()));
    }
    EXPECT_EQ(got.has_return, want.result.has_value());
    if (want.result) {
      EXPECT_EQ(got.result.type, *want.result);
      EXPECT_EQ(got.result.metadata, *want.result == I ? metadata_int_is_int64 : 0);
      EXPECT_EQ(got.result.class_name, "");  // an untyped Array, no class
    }
  }
  // Exactly one integer constant, not part of an enum or bitfield.
  ASSERT_EQ(fake::editor().constants.size(), 1u);
  const fake::ConstantRecord& stride = fake::editor().constants[0];
  EXPECT_EQ(std::tuple(stride.class_name, stride.enum_name, stride.name, stride.value,
                       stride.is_bitfield),
            std::tuple(std::string("VelmoraClient"), std::string(), std::string("PRESENCE_STRIDE"),
                       std::int64_t{19}, false));
  stop();
}

// The class stays registered until the level it was registered at ends: core in the first run,
// scene in the second.
TEST_F(LibraryTest, EitherStartOrderUnregistersWhenItsLevelEnds) {
  ASSERT_EQ(load(), 1);
  // Started with the engine, from the core level up.
  for (auto level : {init_core, init_servers, init_scene, init_editor}) {
    // Every level from core to editor, in order.
    init_.initialize(init_.userdata, level);
  }
  EXPECT_EQ(fake::editor().classes.size(), 1u);
  // Ending editor, scene and servers leaves the class in place; only ending core removes it.
  for (auto level : {init_editor, init_scene, init_servers}) {
    init_.deinitialize(init_.userdata, level);
  }
  EXPECT_EQ(fake::editor().classes.size(), 1u);
  init_.deinitialize(init_.userdata, init_core);
  EXPECT_TRUE(fake::editor().classes.empty());

  // Loaded by a running editor: scene and editor only.
  init_.initialize(init_.userdata, init_scene);
  init_.initialize(init_.userdata, init_editor);
  EXPECT_EQ(fake::methods_of("VelmoraClient").size(), 48u);
  init_.deinitialize(init_.userdata, init_editor);
  EXPECT_EQ(fake::editor().classes.size(), 1u);
  init_.deinitialize(init_.userdata, init_scene);
  EXPECT_TRUE(fake::editor().classes.empty());
  // One unregistration per run, none doubled.
  EXPECT_EQ(fake::editor().unregistered,
            (std::vector<std::string>{"VelmoraClient", "VelmoraClient"}));

  // A level above the editor's warns and counts as scene.
  init_.initialize(init_.userdata, static_cast<InitializationLevel>(4));
  // The class is still registered, and the warning is the only printed line.
  EXPECT_EQ(fake::editor().classes.size(), 1u);
  ASSERT_EQ(fake::editor().printed.size(), 1u);
  EXPECT_EQ(fake::editor().printed[0].kind, "warning");
  init_.deinitialize(init_.userdata, static_cast<InitializationLevel>(4));
  EXPECT_TRUE(fake::editor().classes.empty());
}

// Every registered method is called through both the variant call path and the pointer call path
// on an instance that never joined, and both must give the same listed result.
TEST_F(LibraryTest, EveryMethodAnswersAlikeThroughBothCallPaths) {
  start();
  fake::Object* client = fake::create_object("VelmoraClient");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->class_name, "RefCounted");
  // A 32-byte key whose base64url text is 43 characters; the first 42 make the join_addr case's
  // damaged key.
  velmora::Bytes32 key{};
  key[0] = 9;
  std::string key_text = velmora::base64url_encode(key);
  // An instance that hasn't joined: refused joins start nothing, and nothing leaves this
  // computer (the host-key fetch asks a closed loopback port).
  struct Case {
    const char* method;
    std::vector<Value> args;
    Value result;
  };
  const gdext::Dictionary no_stats = {
      {"url", Value("")},      {"seconds", Value(0)},    {"ping_ms", Value(0.0)},
      {"msgs_in", Value(0)},   {"msgs_out", Value(0)},   {"bytes_in", Value(0)},
      {"bytes_out", Value(0)}, {"reconnects", Value(0)}, {"docs", Value(0)}};
  const gdext::Dictionary no_google = {{"available", Value(false)},
                                       {"signed_in", Value(false)},
                                       {"email", Value("")},
                                       {"busy", Value(false)},
                                       {"note", Value("")}};
  const Case cases[] = {
      {"version", {}, Value("godot-plugin 0.1.0")},
      {"is_ready", {}, Value(true)},
      {"join_link",
       {Value("velmora://join?x"), Value("Ann"), Value(false)},
       Value("the link is missing secret")},
      {"join_local",
       {Value(-1), Value("velmora://join?x"), Value("Ann"), Value(false)},
       Value("bad port")},
      {"join_addr",
       {Value("127.0.0.1:1"), Value(key_text.substr(0, 42)), Value("Ann"), Value(true)},
       Value("damaged host key")},
      {"debug_drop", {Value(5)}, Value()},
      {"leave", {}, Value()},
      {"me", {}, Value(0)},
      {"scene_open", {Value("res://s.tscn")}, Value(false)},
      {"scene_reopen", {Value("res://s.tscn"), Value(3)}, Value(false)},
      {"scene_close", {Value("res://s.tscn")}, Value(false)},
      {"scene_op", {Value("res://s.tscn"), Value(1), Value(gdext::Bytes{1})}, Value(false)},
      {"scene_live", {Value("res://s.tscn"), Value(gdext::Bytes{})}, Value(false)},
      {"scene_note", {Value("res://s.tscn"), Value(gdext::Bytes{2})}, Value(false)},
      {"scene_snapshot",
       {Value("res://s.tscn"), Value(1), Value(2), Value(gdext::Bytes{3})},
       Value(false)},
      {"my_role", {}, Value("")},
      {"answer_request", {Value(1), Value(true), Value("editor"), Value(false)}, Value(false)},
      {"set_role", {Value(2), Value("viewer")}, Value(false)},
      {"remove_peer", {Value(2), Value(true)}, Value(false)},
      {"unblock", {Value("a@b.c")}, Value(false)},
      {"net_stats", {}, Value(no_stats)},
      {"poll", {}, Value(gdext::Array{})},
      {"set_project_root", {Value("/tmp/project")}, Value()},
      {"files_confirm", {}, Value()},
      {"doc_open", {Value("res://a.gd"), Value("text")}, Value(false)},
      {"doc_close", {Value("res://a.gd")}, Value()},
      {"doc_paths", {}, Value(gdext::Strings{})},
      {"doc_is_ready", {Value("res://a.gd")}, Value(false)},
      {"doc_bind", {Value("res://a.gd")}, Value()},
      {"doc_text", {Value("res://a.gd")}, Value("")},
      {"doc_local", {Value("res://a.gd"), Value("t"), Value(0), Value(1)}, Value(false)},
      {"doc_undo", {Value("res://a.gd")}, Value(false)},
      {"doc_redo", {Value("res://a.gd")}, Value(false)},
      {"doc_break_undo", {Value("res://a.gd")}, Value()},
      {"doc_take_edits", {Value("res://a.gd")}, Value(gdext::Array{})},
      {"set_presence", {Value(gdext::Floats(18, 1.0f))}, Value()},
      {"set_status",
       {Value("2D"), Value("res://s.tscn"), Value(gdext::Strings{"Node"}), Value(""), Value("")},
       Value()},
      {"remote_presence", {}, Value(gdext::Floats{})},
      {"fetch_host_key", {Value("127.0.0.1:1")}, Value()},
      {"start_discovery", {}, Value()},
      {"start_inbox", {}, Value()},
      {"recent", {}, Value(gdext::Array{})},
      {"forget_recent", {Value("velmora://join?x")}, Value()},
      {"google_available", {}, Value(false)},
      {"google_state", {}, Value(no_google)},
      {"google_sign_in", {}, Value()},
      {"google_sign_out", {}, Value()},
      {"fingerprint", {Value(" " + key_text + " ")}, Value(velmora::host_key_fingerprint(key))},
  };
  // One case per registered method, so no method goes uncalled.
  ASSERT_EQ(std::size(cases), expected_methods().size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method);
    EXPECT_EQ(c.method, std::string(expected_methods()[i].name));  // every method, in order
    fake::CallResult by_variant =
        fake::call_with_variants(method(c.method), client->instance, c.args);
    // Only the variant path reports a call error; the pointer path is checked by its value alone.
    EXPECT_EQ(by_variant.error.error, call_ok);
    EXPECT_EQ(by_variant.value, c.result);
    EXPECT_EQ(fake::call_with_pointers(method(c.method), client->instance, c.args), c.result);
  }
  EXPECT_TRUE(errors().empty());
  fake::free_object(client);
  stop();
}

// For each method: one argument too many, one too few, then each argument in turn replaced by a
// Dictionary. No method takes a Dictionary argument, so each replacement is a wrong type.
TEST_F(LibraryTest, MissingExtraAndMistypedArgumentsAreCallErrors) {
  start();
  fake::Object* client = fake::create_object("VelmoraClient");
  for (const ExpectedMethod& m : expected_methods()) {
    SCOPED_TRACE(m.name);
    std::vector<Value> args = samples_for(m);
    auto n = static_cast<std::int32_t>(args.size());
    // Static methods are called without an instance, all others with the shared client instance.
    void* instance = m.flags == static_flags ? nullptr : client->instance;
    std::vector<Value> extra = args;
    extra.push_back(Value(1));
    fake::CallResult too_many = fake::call_with_variants(method(m.name), instance, extra);
    // Too many arguments reports the number the method takes; e.g. doc_local with 5 values reports
    // 4.
    EXPECT_EQ(std::pair(too_many.error.error, too_many.error.expected),
              std::pair(call_error_too_many_arguments, n));
    // A method without arguments has no too-few or wrong-type case.
    if (args.empty()) continue;
    std::vector<Value> fewer(args.begin(), args.end() - 1);
    fake::CallResult too_few = fake::call_with_variants(method(m.name), instance, fewer);
    EXPECT_EQ(std::pair(too_few.error.error, too_few.error.expected),
              std::pair(call_error_too_few_arguments, n));
    for (std::int32_t a = 0; a < n; ++a) {
      std::vector<Value> wrong = args;
      wrong[a] = Value(gdext::Dictionary{{"k", Value(1)}});
      fake::CallResult r = fake::call_with_variants(method(m.name), instance, wrong);
      // The error names the first wrong argument's position and the type it should have had, and
      // the call returns an empty Value.
      EXPECT_EQ(std::tuple(r.error.error, r.error.argument, r.error.expected),
                std::tuple(call_error_invalid_argument, a, m.args[a].second));
      EXPECT_EQ(r.value, Value());
    }
  }
  EXPECT_TRUE(errors().empty());
  fake::free_object(client);
  stop();
}

TEST_F(LibraryTest, StaticMethodsRunWithoutAnInstanceAndOthersDont) {
  start();
  fake::CallResult version = fake::call_with_variants(method("version"), nullptr, {});
  EXPECT_EQ(std::pair(version.error.error, version.value),
            std::pair(call_ok, Value("godot-plugin 0.1.0")));
  // A key text that can't be read gives an empty fingerprint rather than an error.
  EXPECT_EQ(fake::call_with_pointers(method("fingerprint"), nullptr, {Value("short")}), Value(""));
  fake::CallResult stats = fake::call_with_variants(method("net_stats"), nullptr, {});
  // Non-static methods report a null instance instead of running.
  EXPECT_EQ(stats.error.error, call_error_instance_is_null);
  stop();
}

TEST_F(LibraryTest, AFatalErrorShowsInTheEditorsOutput) {
  start();
  fake::Object* client = fake::create_object("VelmoraClient");
  fake::editor().refuse_calls = true;  // building poll()'s Array then breaks the engine contract
  // The fatal error is printed through the editor's output before the process dies, and the death
  // test matches that line on stderr.
  EXPECT_DEATH(fake::call_with_variants(method("poll"), client->instance, {}),
               "error: Velmora: fatal: engine refused a container method");
  fake::editor().refuse_calls = false;
  fake::free_object(client);
  stop();
}

TEST_F(LibraryTest, ExportsOnlyTheEntryPoint) {
  // The library's path comes from the build as VELMORA_EXTENSION_LIBRARY; every other defined
  // symbol must stay hidden.
  EXPECT_EQ(defined_dynamic_symbols(VELMORA_EXTENSION_LIBRARY),
            std::set<std::string>{"velmora_extension_entry"});
}

TEST_F(LibraryTest, InstancesComeAndGoAndTheLibraryUnloads) {
  start();
  std::vector<fake::Object*> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(fake::create_object("VelmoraClient"));
  // Each object gets its own instance.
  EXPECT_NE(clients[0]->instance, clients[1]->instance);
  // One instance holds a bound document when freed, so freeing an instance that has state is
  // covered too.
  fake::call_with_variants(method("doc_bind"), clients[1]->instance, {Value("res://x.gd")});
  for (fake::Object* c : clients) fake::free_object(c);
  // Freeing every object leaves no live engine object behind.
  EXPECT_EQ(fake::editor().live.objects, 0);
  stop();
  // Stopping removes the class before the library is unloaded.
  EXPECT_TRUE(fake::editor().classes.empty());
  unload();
}

}  // namespace
