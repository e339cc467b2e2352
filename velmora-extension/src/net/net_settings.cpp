/*
 * Resolves the per-user folder: the system's when none is set, otherwise the set folder once
 * owner-only creation reports no failure.
 */
#include "net/net_settings.hpp"

#include "platform/config_dir.hpp"
#include "platform/secure_file.hpp"

namespace velmora {

std::optional<std::filesystem::path> settings_config_dir(const NetSettings& settings) {
  if (!settings.config_dir) {
    auto dir = platform::config_dir();
    if (!dir) return std::nullopt;
    return *dir;
  }
  if (platform::create_owner_only_dirs(*settings.config_dir)) return std::nullopt;
  return settings.config_dir;
}

}  // namespace velmora
