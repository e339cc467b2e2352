/*
 * Keeps decoded elements as their encoded bytes in one shared buffer, recording the byte offset of
 * every 64th element so that finding any element decodes at most 63 others from the nearest
 * checkpoint. read_elements checks an update's elements in place without copying them, and
 * make_elements copies them into a buffer of its own as a single run. split_elements cuts a run
 * into two runs that share that buffer. append_elements joins runs: it widens the left run when
 * the right run is its direct continuation, grows the buffer in place when the left run alone
 * holds its tail, and copies into a fresh buffer otherwise.
 */
#include "ycrdt/elements.hpp"

#include "ycrdt/allocation.hpp"

namespace ycrdt {
namespace {

// Every 64th element's offset is kept: finding an element reads at most 63 others.
constexpr uint64_t element_stride = 64;

Result<std::string_view> read_element(Lib0Decoder& d, ElementKind kind) {
  // The returned view spans the whole encoding; for Json that includes the varstring's length
  // prefix, from `from` up to where decoding stopped.
  if (kind == ElementKind::Any) return read_any_raw(d);
  size_t from = d.pos;
  auto s = read_var_string(d);
  if (!s) return s;
  return std::string_view(reinterpret_cast<const char*>(d.data.data()) + from, d.pos - from);
}

// Offset, `n` elements after byte `at`, of bytes already checked when they were decoded.
uint64_t skip_elements(const std::string& bytes, uint64_t at, uint64_t n, ElementKind kind) {
  Lib0Decoder d{{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, at};
  for (uint64_t i = 0; i < n; ++i) {
    if (!read_element(d, kind)) invariant_failed("stored element does not decode");
  }
  return d.pos;
}

uint64_t offset_of(const ElementRun& run, uint64_t index, ElementKind kind) {
  uint64_t abs = run.first + index;
  // The end of the run is known without decoding, and its checkpoint may not exist: for a run of
  // 64 elements starting at 0, index 64 would read checkpoints[1], which was never pushed.
  if (index == run.count) return run.end;
  const auto& buffer = *run.buffer;
  // Example: absolute index 130 starts at checkpoints[2], the offset of element 128, and decodes 2
  // elements past it.
  return skip_elements(buffer.bytes, buffer.checkpoints[abs / element_stride], abs % element_stride,
                       kind);
}

// Adds elements' bytes at the buffer's end, with their checkpoints.
void append_to_buffer(ElementBuffer& buffer, std::string_view bytes, uint64_t count,
                      ElementKind kind) {
  uint64_t base = buffer.bytes.size();
  grow_append(buffer.bytes, bytes);
  uint64_t at = base;
  for (uint64_t i = 0; i < count; ++i) {
    // Uses the buffer-wide index, so checkpoints[k] keeps holding the offset of element 64k across
    // repeated appends.
    if ((buffer.count + i) % element_stride == 0) buffer.checkpoints.push_back(at);
    at = skip_elements(buffer.bytes, at, 1, kind);
  }
  buffer.count += count;
}

}  // namespace

void grow_append(std::string& s, std::string_view more) {
  const size_t needed = s.size() + more.size();
  if (needed <= s.capacity()) {
    s.append(more);
    return;
  }
  // A new string: reserving on this one would at least double it.
  std::string grown;
  // Example: 800 bytes needed reserves 900, an eighth more.
  grown.reserve(needed + needed / 8);
  grown.append(s);
  grown.append(more);
  s.swap(grown);
}

Result<ElementsView> read_elements(Lib0Decoder& d, ElementKind kind) {
  auto count = read_var_uint(d);
  if (!count) return velmora::unexpected(count.error());
  // Every element takes at least one byte.
  if (*count > remaining(d)) return velmora::unexpected(Error::UnexpectedEnd);
  size_t from = d.pos;
  for (uint64_t i = 0; i < *count; ++i) {
    auto element = read_element(d, kind);
    if (!element) return velmora::unexpected(element.error());
  }
  return ElementsView{*count, {reinterpret_cast<const char*>(d.data.data()) + from, d.pos - from}};
}

ElementRun make_elements(const ElementsView& view, ElementKind kind) {
  auto buffer = std::make_shared<ElementBuffer>();
  buffer->checkpoints.reserve(view.count / element_stride + 1);
  buffer->bytes.assign(view.bytes);
  for (uint64_t i = 0, at = 0; i < view.count; ++i) {
    if (i % element_stride == 0) buffer->checkpoints.push_back(at);
    at = skip_elements(buffer->bytes, at, 1, kind);
  }
  buffer->count = view.count;
  const uint64_t size = buffer->bytes.size();
  return ElementRun{std::move(buffer), 0, view.count, 0, size};
}

uint64_t elements_heap(uint64_t count, uint64_t bytes) {
  // The buffer with its shared count, its checkpoints and its bytes (a string holds up to 15
  // bytes inside itself).
  return allocation_bytes(sizeof(ElementBuffer) + 16) +
         array_bytes(count / element_stride + 1, sizeof(uint64_t)) +
         (bytes > 15 ? allocation_bytes(bytes + 1) : 0);
}

std::string_view element_bytes(const ElementRun& run, uint64_t from, ElementKind kind) {
  // A run with no buffer, such as a default one, yields an empty view.
  if (!run.buffer) return {};
  uint64_t at = offset_of(run, from, kind);
  return std::string_view(run.buffer->bytes).substr(at, run.end - at);
}

ElementRun split_elements(ElementRun& run, uint64_t offset, ElementKind kind) {
  uint64_t at = offset_of(run, offset, kind);
  ElementRun right{run.buffer, run.first + offset, run.count - offset, at, run.end};
  run.count = offset;
  run.end = at;
  return right;
}

void append_elements(ElementRun& left, const ElementRun& right, ElementKind kind) {
  if (right.count == 0) return;
  // Happens when right is the rest that split_elements left, so no bytes move.
  if (left.buffer == right.buffer && left.end == right.begin) {
    left.count += right.count;
    left.end = right.end;
    return;
  }
  // The right run's bytes are taken before `left` may be replaced below.
  std::string_view added = element_bytes(right, 0, kind);
  // Growing in place is allowed only when no other run shares the buffer and left ends at both its
  // last element and its last byte.
  bool owns_tail = left.buffer && left.buffer.use_count() == 1 &&
                   left.first + left.count == left.buffer->count &&
                   left.end == left.buffer->bytes.size();
  if (!owns_tail) {
    // Copy the run into a buffer of its own first.
    auto buffer = std::make_shared<ElementBuffer>();
    append_to_buffer(*buffer, element_bytes(left, 0, kind), left.count, kind);
    left = ElementRun{std::move(buffer), 0, left.count, 0, 0};
    left.end = left.buffer->bytes.size();
  }
  append_to_buffer(*left.buffer, added, right.count, kind);
  left.count += right.count;
  left.end = left.buffer->bytes.size();
}

}  // namespace ycrdt
