#pragma once
// The project paths open in the editor (scripts and scenes), shared between the editor thread,
// which changes them, and file synchronisation, which never overwrites or deletes them.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmora {

/// Paths open in the editor, project-relative (without "res://").
struct OpenPaths {
  std::mutex mutex;
  std::set<std::string, std::less<>> paths;
};

/// The project-relative form of an engine path: the rest after "res://", or none for a text
/// that doesn't begin with it.
std::optional<std::string_view> strip_res_prefix(std::string_view res_path);

/// Adds or removes one project-relative path under the set's lock.
void set_path_open(OpenPaths& open, std::string_view path, bool is_open);

/// True when the exact path is open; locks the set for the lookup only. A null set holds
/// nothing.
bool is_path_open(const std::shared_ptr<OpenPaths>& open, std::string_view path);

}  // namespace velmora
