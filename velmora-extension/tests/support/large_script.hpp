#pragma once
// Scripts of a chosen size for tests of large documents.

#include <cstddef>
#include <string>

namespace velmora::testing {

/// A script of at least `bytes` bytes whose lines all differ (and differ from those of another
/// `mark`), with two- and four-byte characters on each.
inline std::string large_script(std::size_t bytes, const std::string& mark = "v") {
  std::string text;
  text.reserve(bytes + 64);
  for (int i = 0; text.size() < bytes; ++i)
    text += "var " + mark + std::to_string(i) + " = \"é😀\"\n";
  return text;
}

}  // namespace velmora::testing
