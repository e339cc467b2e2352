/*
 * Tests run_entry, the library's entry point, against the fake editor. Each test fills an
 * Initialization record through enter() and then either checks the refusal error lines or drives
 * the returned initialize and deinitialize callbacks level by level. The three counters record how
 * often the description's loaded, register and unregister callbacks run. SetUp and TearDown reset
 * the fake editor and uninstall the interface functions, so each case starts from nothing.
 */
#include "gdext/entry.hpp"

#include <gtest/gtest.h>

#include "gdext/functions.hpp"
#include "support/fake_editor.hpp"

namespace gdext {
namespace {

namespace fake = velmora::testing::fake;

int loaded_calls = 0;
int registrations = 0;
int unregistrations = 0;

const ExtensionDesc& desc() {
  static const ExtensionDesc s{
      "Velmora", 4, 6, [] { ++loaded_calls; }, [] { ++registrations; }, [] { ++unregistrations; }};
  return s;
}

class EntryTest : public ::testing::Test {
 protected:
  // Loops below call this again between cases, so each case gets a fresh editor and zeroed
  // counters.
  void SetUp() override {
    fake::reset_editor();
    loaded_calls = registrations = unregistrations = 0;
  }
  void TearDown() override {
    uninstall_functions();
    fake::reset_editor();
  }
  Bool enter() {
    // Clearing init first means a refused load is seen as a null initialize callback rather than
    // one left over from an earlier case.
    init = Initialization{};
    return run_entry(desc(), fake::get_proc_address, fake::library_handle(), &init);
  }
  std::vector<std::string> errors() {
    std::vector<std::string> lines;
    for (const fake::PrintedLine& line : fake::editor().printed) {
      if (line.kind == "error") lines.push_back(line.text);
    }
    return lines;
  }
  Initialization init{};
};

TEST_F(EntryTest, RefusesOlderOrSilentEnginesWithAnErrorLine) {
  struct Case {
    const char* name;
    std::uint32_t major, minor;
    std::set<std::string> withheld;
    std::string error;
  };
  // Withholding get_godot_version makes the version come from get_godot_version2, giving the same
  // message. Withholding both leads to the no-version sentence. Withholding variant_set_keyed on
  // an engine that is new enough gives the missing-function error instead.
  const Case cases[] = {
      {"4.5", 4, 5, {}, "Velmora needs Godot 4.6 or newer; this editor is Godot 4.5.0"},
      {"4.5 through the second function",
       4,
       5,
       {"get_godot_version"},
       "Velmora needs Godot 4.6 or newer; this editor is Godot 4.5.0"},
      {"3.6", 3, 6, {}, "Velmora needs Godot 4.6 or newer; this editor is Godot 3.6.0"},
      {"no version",
       4,
       6,
       {"get_godot_version", "get_godot_version2"},
       "Velmora needs Godot 4.6 or newer; this editor doesn't report its version"},
      {"a missing function",
       4,
       6,
       {"variant_set_keyed"},
       "Velmora can't load: the engine lacks the interface function variant_set_keyed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::editor().major = c.major;
    fake::editor().minor = c.minor;
    fake::editor().withheld = c.withheld;
    // A refusal returns 0, prints exactly one error line, hands back no initialize callback, never
    // runs the loaded callback and installs no functions.
    EXPECT_EQ(enter(), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(init.initialize, nullptr);
    EXPECT_EQ(loaded_calls, 0);
    EXPECT_FALSE(functions_installed());
  }
}

TEST_F(EntryTest, AcceptsFourSixAndStartsAtTheSceneLevel) {
  for (std::uint32_t minor : {6u, 7u}) {
    SCOPED_TRACE(minor);
    SetUp();
    fake::editor().minor = minor;
    ASSERT_EQ(enter(), 1);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(loaded_calls, 1);
    EXPECT_TRUE(functions_installed());
    EXPECT_EQ(init.minimum_initialization_level, init_scene);
    ASSERT_NE(init.initialize, nullptr);
    ASSERT_NE(init.deinitialize, nullptr);
    // Uninstalling here lets the next minor start with no functions installed.
    uninstall_functions();
  }
}

TEST_F(EntryTest, CallbacksRegisterOnceAndUnregisterAtTheRegisteringLevel) {
  ASSERT_EQ(enter(), 1);
  // Started by an editor that is already running: scene, then editor.
  init.initialize(init.userdata, init_scene);
  init.initialize(init.userdata, init_editor);
  EXPECT_EQ(registrations, 1);
  init.deinitialize(init.userdata, init_editor);
  EXPECT_EQ(unregistrations, 0);
  init.deinitialize(init.userdata, init_scene);
  EXPECT_EQ(unregistrations, 1);

  // Started with the engine: every level from core.
  for (auto level : {init_core, init_servers, init_scene, init_editor}) {
    init.initialize(init.userdata, level);
  }
  EXPECT_EQ(registrations, 2);
  for (auto level : {init_editor, init_scene, init_servers})
    init.deinitialize(init.userdata, level);
  EXPECT_EQ(unregistrations, 1);
  init.deinitialize(init.userdata, init_core);
  EXPECT_EQ(unregistrations, 2);
  EXPECT_TRUE(fake::editor().printed.empty());
}

TEST_F(EntryTest, ALevelAboveTheEditorsWarnsAndCountsAsScene) {
  ASSERT_EQ(enter(), 1);
  // Level 4 is above the editor's level. It prints one warning line, is handled as the scene
  // level, registers once, and deinitializing it unregisters.
  init.initialize(init.userdata, static_cast<InitializationLevel>(4));
  EXPECT_EQ(registrations, 1);
  ASSERT_EQ(fake::editor().printed.size(), 1u);
  EXPECT_EQ(fake::editor().printed[0].kind, "warning");
  EXPECT_EQ(
      fake::editor().printed[0].text,
      "Velmora: initialization level 4 is above the editor's; starting it as the scene level");
  init.deinitialize(init.userdata, static_cast<InitializationLevel>(4));
  EXPECT_EQ(unregistrations, 1);
}

}  // namespace
}  // namespace gdext
