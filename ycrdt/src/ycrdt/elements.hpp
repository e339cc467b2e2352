#pragma once
// The elements of JSON and Any content, kept as their encoded bytes: one buffer per decoded
// struct, shared by the pieces that cuts leave, so that a million one-byte elements cost about a
// megabyte rather than a heap string each.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/lib0.hpp"

namespace ycrdt {

/// Appends `more` to `s`, growing its storage to an eighth more than it then holds rather than
/// doubling it, so that a long text or run of elements keeps little room unused (the heap
/// bounds of heap.hpp count on it); a run of small appends still copies each byte about eight
/// times at most.
void grow_append(std::string& s, std::string_view more);

/// Encoded elements one after another, with the byte offset of every `element_stride`-th one.
struct ElementBuffer {
  std::string bytes;
  std::vector<uint64_t> checkpoints;
  uint64_t count = 0;
};

/// Elements a piece of content holds: a run of consecutive elements of a shared buffer.
struct ElementRun {
  std::shared_ptr<ElementBuffer> buffer;
  uint64_t first = 0;  // index of the run's first element in the buffer
  uint64_t count = 0;
  uint64_t begin = 0;  // the run's bytes in the buffer
  uint64_t end = 0;
};

/// How elements are encoded: lib0 Any values, or JSON texts as varstrings.
enum class ElementKind : uint8_t { Any, Json };

/// Elements as an update encodes them: a count and that many elements, not yet copied.
struct ElementsView {
  uint64_t count = 0;
  std::string_view bytes;
};

/// Reads a count and that many elements without copying them; malformed or truncated input is
/// an error.
Result<ElementsView> read_elements(Lib0Decoder& d, ElementKind kind);
/// A buffer of its own holding the elements read, as one run.
ElementRun make_elements(const ElementsView& view, ElementKind kind);
/// The heap `make_elements` takes for `count` elements of `bytes` encoded bytes, allocations
/// counted as `allocation_bytes` counts them.
uint64_t elements_heap(uint64_t count, uint64_t bytes);
/// The bytes of the run's elements from element `from` on.
std::string_view element_bytes(const ElementRun& run, uint64_t from, ElementKind kind);
/// Cuts the run after `offset` elements and returns the rest; both keep sharing the buffer.
ElementRun split_elements(ElementRun& run, uint64_t offset, ElementKind kind);
/// Appends `right`'s elements to `left`.
void append_elements(ElementRun& left, const ElementRun& right, ElementKind kind);

}  // namespace ycrdt
