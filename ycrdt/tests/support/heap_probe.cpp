/*
 * Counts this thread's heap use by replacing the global operator new and delete. Every block gets
 * a 16-byte prefix holding its requested size, so that give subtracts the same allocation_bytes
 * that take added. A HeapProbe turns the thread-local counts on from zero and off when destroyed,
 * and now and peak read them meanwhile. Blocks are prefixed whether counting is on or not, so any
 * block can be freed under either state.
 */
#include "support/heap_probe.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "base/fatal.hpp"
#include "ycrdt/allocation.hpp"

namespace velmora::testing {
namespace {

// Room before each block for its size, keeping the allocator's 16-byte alignment.
constexpr std::size_t prefix = 16;

struct Counts {
  bool on = false;
  // Goes negative when blocks taken before the probe are freed during it.
  std::int64_t now = 0;
  std::int64_t peak = 0;
};

// Allocations on other threads never touch this thread's counts.
thread_local Counts counts;

void* take(std::size_t n) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + prefix));
  if (!base) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(base) = n;
  if (counts.on) {
    // Counted as the allocator lays the block out, not as n; the prefix itself is not counted.
    counts.now += static_cast<std::int64_t>(ycrdt::allocation_bytes(n));
    if (counts.now > counts.peak) counts.peak = counts.now;
  }
  return base + prefix;
}

void give(void* p) noexcept {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - prefix;
  if (counts.on) {
    counts.now -=
        static_cast<std::int64_t>(ycrdt::allocation_bytes(*reinterpret_cast<std::size_t*>(base)));
  }
  std::free(base);
}

}  // namespace

HeapProbe::HeapProbe() {
  // A second probe would reset the first one's counts.
  if (counts.on) velmora::fatal("heap probes don't nest");
  counts = Counts{true, 0, 0};
}

HeapProbe::~HeapProbe() {
  // Counts stay readable but stop changing until the next probe zeroes them.
  counts.on = false;
}

std::int64_t HeapProbe::now() const {
  return counts.now;
}

std::int64_t HeapProbe::peak() const {
  return counts.peak;
}

void HeapProbe::reset_peak() {
  counts.peak = counts.now;
}

}  // namespace velmora::testing

void* operator new(std::size_t n) {
  return velmora::testing::take(n);
}

void* operator new[](std::size_t n) {
  return velmora::testing::take(n);
}

// The forms that don't throw too (a sanitizer's runtime may give them blocks of its own, which
// the replaced delete could not free).
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return velmora::testing::take(n);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return velmora::testing::take(n);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
  velmora::testing::give(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
  velmora::testing::give(p);
}

void operator delete(void* p) noexcept {
  velmora::testing::give(p);
}

void operator delete[](void* p) noexcept {
  velmora::testing::give(p);
}

// The size passed in is ignored; the prefix holds the size that was counted.
void operator delete(void* p, std::size_t) noexcept {
  velmora::testing::give(p);
}

void operator delete[](void* p, std::size_t) noexcept {
  velmora::testing::give(p);
}
