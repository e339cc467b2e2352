/*
 * Keeps the shared set of open project paths under its mutex, and turns engine paths into the
 * project-relative form that the set holds.
 */
#include "client/open_paths.hpp"

namespace velmora {

std::optional<std::string_view> strip_res_prefix(std::string_view res_path) {
  constexpr std::string_view prefix = "res://";
  if (!res_path.starts_with(prefix)) return std::nullopt;
  return res_path.substr(prefix.size());
}

void set_path_open(OpenPaths& open, std::string_view path, bool is_open) {
  std::lock_guard lock(open.mutex);
  if (is_open) {
    open.paths.emplace(path);
  } else if (auto found = open.paths.find(path); found != open.paths.end()) {
    open.paths.erase(found);
  }
}

bool is_path_open(const std::shared_ptr<OpenPaths>& open, std::string_view path) {
  if (!open) return false;
  std::lock_guard lock(open->mutex);
  return open->paths.contains(path);
}

}  // namespace velmora
