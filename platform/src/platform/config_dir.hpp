#pragma once
// The per-user settings folder that the host and the editor extension share.

#include <filesystem>
#include <optional>

namespace velmora::platform {

/// $XDG_CONFIG_HOME/Velmora, else $HOME/.config/Velmora; created (owner-only) when missing.
/// None when neither variable gives an absolute folder or the folder can't be made.
std::optional<std::filesystem::path> config_dir();

}  // namespace velmora::platform
