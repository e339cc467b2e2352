#pragma once
// Which steps run when the engine initializes or deinitializes the library at a level.

#include <cstdint>
#include <optional>
#include <vector>

namespace gdext {

/// The engine's initialization levels, in the order the engine starts them.
enum class Level : std::int32_t { Core = 0, Servers = 1, Scene = 2, Editor = 3 };

/// What the library remembers between the engine's calls.
struct LevelState {
  bool core_ran = false;
  /// The level whose initialize call ran the core step (and so registered the classes); its
  /// deinitialize call undoes it.
  std::optional<std::int32_t> core_ran_at;
};

/// The steps to run for one initialize call, in order.
struct InitPlan {
  std::vector<Level> steps;
  /// The level was above the editor's and is treated as the scene level.
  bool above_editor = false;
};

/// Plans an initialize call: core, servers and editor run their own step; scene runs the core
/// and servers steps first when the core step hasn't run (an engine that starts the library at
/// the scene level); a level above the editor's counts as scene. The core step never runs twice
/// without a deinitialize between; a negative level plans nothing.
InitPlan plan_initialize(LevelState& state, std::int32_t level);

/// True when the deinitialize call at `level` must undo the core step: the call for the level
/// whose initialize ran it, whichever that was. Clears the memory of the core step then.
bool plan_deinitialize(LevelState& state, std::int32_t level);

}  // namespace gdext
