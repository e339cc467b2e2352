/*
 * Turns the engine's initialize and deinitialize calls into steps, using a LevelState the caller
 * keeps between calls to remember which level's call ran the core step.
 */
#include "gdext/levels.hpp"

namespace gdext {
namespace {

constexpr std::int32_t scene_level = static_cast<std::int32_t>(Level::Scene);
constexpr std::int32_t editor_level = static_cast<std::int32_t>(Level::Editor);

// Example: level 5 is above the editor's 3, so it maps to scene 2; levels 0 to 3 pass unchanged.
std::int32_t known_level(std::int32_t level) {
  return level > editor_level ? scene_level : level;
}

}  // namespace

InitPlan plan_initialize(LevelState& state, std::int32_t level) {
  InitPlan plan;
  if (level < 0) return plan;
  plan.above_editor = level > editor_level;
  std::int32_t used = known_level(level);
  auto step = static_cast<Level>(used);
  // An engine that first calls at scene gets core, servers and scene, in that order.
  bool starts_at_scene = step == Level::Scene && !state.core_ran;
  if ((step == Level::Core && !state.core_ran) || starts_at_scene) {
    state.core_ran = true;
    state.core_ran_at = used;
    plan.steps.push_back(Level::Core);
  }
  if (starts_at_scene) plan.steps.push_back(Level::Servers);
  if (step != Level::Core) plan.steps.push_back(step);
  return plan;
}

bool plan_deinitialize(LevelState& state, std::int32_t level) {
  // Deinitialize at 7 matches a core step run at 2, since both map to scene.
  if (level < 0 || !state.core_ran || state.core_ran_at != known_level(level)) return false;
  state = LevelState{};
  return true;
}

}  // namespace gdext
