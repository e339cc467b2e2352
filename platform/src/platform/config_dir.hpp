#pragma once
// The per-user settings folder that the host and the editor extension share.

#include <filesystem>
#include <system_error>

#include "base/result.hpp"

namespace velmora::platform {

/// Why there is no per-user folder.
struct ConfigDirError {
  /// The folder that couldn't be made; empty when neither variable names an absolute folder.
  std::filesystem::path folder;
  std::error_code cause;  ///< the system's error when `folder` couldn't be made
};

/// $XDG_CONFIG_HOME/Velmora, else $HOME/.config/Velmora; created (owner-only) when missing.
/// Fails when neither variable gives an absolute folder, or with the system's error (unchanged)
/// when the folder can't be made.
Result<std::filesystem::path, ConfigDirError> config_dir();

}  // namespace velmora::platform
