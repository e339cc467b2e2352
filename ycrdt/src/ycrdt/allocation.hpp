#pragma once
// What one allocation takes of the heap, as the C library's allocator lays blocks out; the bound
// of what reading an update takes (read_bound.hpp) adds these up.

#include <cstdint>

namespace ycrdt {

/// The heap one allocation of `bytes` takes: the bytes and the block's 8-byte size field, in
/// steps of 16 and at least 32; from 128 KiB on, whole pages of a mapping of its own with 16
/// bytes of its fields (the larger of the two for sizes either may take).
constexpr uint64_t allocation_bytes(uint64_t bytes) {
  if (bytes >= 128 * 1024) return (bytes + 16 + 4095) / 4096 * 4096;
  const uint64_t block = (bytes + 8 + 15) / 16 * 16;
  return block < 32 ? 32 : block;
}

/// The heap `count` things of `size` bytes take in one allocation (none when `count` is 0), as a
/// vector that reserved exactly that many holds them.
constexpr uint64_t array_bytes(uint64_t count, uint64_t size) {
  return count == 0 ? 0 : allocation_bytes(count * size);
}

}  // namespace ycrdt
