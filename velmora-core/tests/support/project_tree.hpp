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
/// `with_hidden`. Links are not followed.
inline std::map<std::string, std::string> project_tree(const std::filesystem::path& folder,
                                                       bool with_hidden = false) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::end(it);
       it.increment(ignored)) {
    if (!with_hidden && it->path().filename().string().starts_with(".")) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    tree[fs::relative(it->path(), folder).generic_string()] = {std::istreambuf_iterator<char>(in),
                                                               std::istreambuf_iterator<char>()};
  }
  return tree;
}

}  // namespace velmora::testing
