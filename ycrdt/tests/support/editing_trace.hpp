#pragma once
// Recorded editing traces for tests and benchmarks: gzip JSON whose positions count code points,
// read into patches with UTF-8 byte offsets for the text API.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora::testing {

/// One patch with UTF-8 byte positions: remove `del` bytes at `pos`, then insert `ins`.
struct TracePatch {
  uint64_t pos = 0;
  uint64_t del = 0;
  std::string ins;
};

/// A sequential trace: the start text, the end text and its transactions of patches.
struct EditingTrace {
  std::string start;
  std::string end;
  std::vector<std::vector<TracePatch>> txns;
};

/// Why a trace file was refused.
enum class TraceError {
  Unreadable,     // the file cannot be opened
  Malformed,      // the contents are not the JSON of an editing trace
  NotSequential,  // the patches run past the text or do not reach the end content
};

/// A short lower-case sentence describing the error.
std::string describe(TraceError error);

/// Reads a gzip JSON trace (a plain file reads too); refuses traces whose patches do not replay
/// from the start text to the end text.
velmora::Result<EditingTrace, TraceError> load_editing_trace(const std::string& path);

}  // namespace velmora::testing
