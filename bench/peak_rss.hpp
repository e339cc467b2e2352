#pragma once
// The figure every benchmark reports for memory: this process's peak resident set.

#include <sys/resource.h>

namespace velmora::bench {

/// The largest resident set this process has had so far, in KiB.
inline long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace velmora::bench
