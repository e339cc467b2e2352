#include "platform/config_dir.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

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
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return unexpected(ConfigDirError{dir, ec});
  return dir;
}

}  // namespace velmora::platform
