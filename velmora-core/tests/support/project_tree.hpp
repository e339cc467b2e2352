#pragma once
// A folder's files and their contents, to compare two project folders.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace velmora::testing {

/// Every regular file below `folder` by '/'-separated relative path, with its content; entries
/// whose name begins with '.' (and everything inside such folders) are left out unless
/// `with_hidden`. Links are not followed. The folder may change meanwhile (tests poll folders
/// that the system under test is writing): a file that vanishes during the walk is left out.
inline std::map<std::string, std::string> project_tree(const std::filesystem::path& folder,
                                                       bool with_hidden = false) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::end(it);
       it.increment(ignored)) {
    std::error_code error;
    const bool link = it->is_symlink(error);
    if (!with_hidden && it->path().filename().string().starts_with(".")) {
      if (!link && it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (link || !it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    // Worked out from the names alone: a path lookup would fail for a file deleted by now.
    tree[it->path().lexically_relative(folder).generic_string()] = {
        std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return tree;
}

/// Every file of a project's backup folders (one a stamp), by its path in the project, with its
/// content.
inline std::map<std::string, std::string> backup_tree(const std::filesystem::path& project) {
  std::map<std::string, std::string> found;
  std::error_code ignored;
  for (const auto& stamp :
       std::filesystem::directory_iterator(project / ".velmora_backup", ignored)) {
    for (const auto& [path, content] : project_tree(stamp.path())) found[path] = content;
  }
  return found;
}

}  // namespace velmora::testing
