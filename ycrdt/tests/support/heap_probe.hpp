#pragma once
// What this thread takes of the heap while a probe runs: every allocation through operator new,
// counted as the allocator lays it out (`ycrdt::allocation_bytes`), so that a test or benchmark
// can check what a step takes against its bound. Linking this library replaces the program's
// operator new and delete (the throwing and the nothrow forms, not the aligned ones): each block
// carries its size in 16 bytes before it, counted or not.

#include <cstdint>

namespace velmora::testing {

/// Counts this thread's allocations and frees from its start until it ends; probes on one thread
/// don't nest. A block allocated while it counts and freed after (or the other way round) is
/// counted once.
struct HeapProbe {
  HeapProbe();
  ~HeapProbe();
  HeapProbe(const HeapProbe&) = delete;
  HeapProbe& operator=(const HeapProbe&) = delete;

  /// What the thread holds now beyond what it held at the start (negative once it freed more).
  std::int64_t now() const;
  /// The most it held at once beyond what it held at the start.
  std::int64_t peak() const;
  /// Starts the peak again from what it holds now.
  void reset_peak();
};

}  // namespace velmora::testing
