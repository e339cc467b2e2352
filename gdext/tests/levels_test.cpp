/*
 * Tests the level planner on its own: plan_initialize says which start steps to run for an engine
 * call, and plan_deinitialize says whether a call undoes registration. run() replays a sequence of
 * calls on one LevelState and writes each outcome as a word. Each case compares that log, which
 * shows the steps taken, skipped or repeated.
 */
#include "gdext/levels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gdext {
namespace {

// One engine call: initialize (true) or deinitialize (false) at a level.
struct Call {
  bool init;
  std::int32_t level;
};

// What the calls did, one word per step: "core", "servers", "scene", "editor", "warn" for a
// level above the editor's, and "unregister" for undoing the core step.
std::string run(const std::vector<Call>& calls) {
  // Indexed by the numeric value of each Level step, from core up to editor.
  static const char* names[] = {"core", "servers", "scene", "editor"};
  LevelState state;
  std::string log;
  for (const Call& call : calls) {
    if (!call.init) {
      // True only when this call undoes the step that registered. Other deinitialize calls add
      // nothing to the log.
      if (plan_deinitialize(state, call.level)) log += "unregister ";
      continue;
    }
    InitPlan plan = plan_initialize(state, call.level);
    if (plan.above_editor) log += "warn ";
    // One initialize call can yield several steps. A scene call on fresh state gives core, servers
    // and scene.
    for (Level step : plan.steps) log += std::string(names[static_cast<int>(step)]) + " ";
  }
  return log;
}

TEST(Levels, RunsEachStartOrderAndUnregistersAtTheLevelThatRegistered) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::string expected;
  };
  // Core then scene runs only scene, with no servers step. Levels 4 and 5 warn and are handled as
  // scene. Negative levels do nothing. After a full round, the same calls register again.
  const Case cases[] = {
      {"engine start from core",
       {{true, 0}, {true, 1}, {true, 2}, {true, 3}, {false, 3}, {false, 2}, {false, 1}, {false, 0}},
       "core servers scene editor unregister "},
      {"editor loading the library while running starts at scene",
       {{true, 2}, {true, 3}, {false, 3}, {false, 2}},
       "core servers scene editor unregister "},
      {"scene start without an editor level",
       {{true, 2}, {false, 2}},
       "core servers scene unregister "},
      {"a level above the editor's counts as scene",
       {{true, 5}, {false, 5}},
       "warn core servers scene unregister "},
      {"level 4 warns too", {{true, 4}}, "warn core servers scene "},
      {"scene after core doesn't run core again",
       {{true, 0}, {true, 2}, {false, 2}, {false, 0}},
       "core scene unregister "},
      {"a second core call doesn't register twice", {{true, 0}, {true, 0}}, "core "},
      {"deinitializing a level that didn't register keeps the class",
       {{true, 0}, {false, 2}, {false, 3}},
       "core "},
      {"deinitializing before any initialize does nothing", {{false, 0}, {false, 2}}, ""},
      {"a restart after the full round registers again",
       {{true, 2}, {false, 2}, {true, 2}, {false, 2}},
       "core servers scene unregister core servers scene unregister "},
      {"a negative level is ignored", {{true, -1}, {false, -1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.calls), c.expected);
  }
}

}  // namespace
}  // namespace gdext
