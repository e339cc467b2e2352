#include "platform/config_dir.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/secure_file.hpp"

namespace velmora::platform {
namespace {

std::optional<std::filesystem::path> config_home() {
  // XDG asks that relative values be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".config";
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path, ConfigDirError> config_dir() {
  auto base = config_home();
  if (!base) return unexpected(ConfigDirError{});
  auto dir = *base / "Velmora";
  // It holds keys, secrets and invite links: folders made here are the owner's alone.
  if (auto ec = create_owner_only_dirs(dir)) return unexpected(ConfigDirError{dir, ec});
  return dir;
}

}  // namespace velmora::platform
