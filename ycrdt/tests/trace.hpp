#pragma once
// Editing traces for tests: gzip JSON with code-point positions, turned into byte offsets.

#include <cstdint>
#include <string>
#include <vector>

namespace ycrdt_test {

/// One patch with UTF-8 byte positions: remove `del` bytes at `pos`, then insert `ins`.
struct BytePatch {
  uint64_t pos = 0;
  uint64_t del = 0;
  std::string ins;
};

/// A sequential trace: its transactions of patches, with byte offsets.
struct Trace {
  std::string start;
  std::string end;
  std::vector<std::vector<BytePatch>> txns;
};

/// Reads a gzip JSON trace; aborts the test program on unreadable files.
Trace load_trace(const std::string& path);

/// The shared test data folder.
std::string testdata_dir();

}  // namespace ycrdt_test
