// Heap memory that one large update costs: decoded, and as a document after applying it to an
// empty one (what the relay and every editor keep), for update shapes a peer could send.
// Prints one JSON line per shape with the figures as multiples of the update's size.

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ycrdt/heap.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

std::atomic<int64_t> heap_now{0};
std::atomic<int64_t> heap_peak{0};

void note_alloc(void* p) {
  int64_t now = heap_now += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

using Bytes = std::vector<uint8_t>;

// Updates of about this size; the relay refuses larger ones.
constexpr size_t update_size = 4 * 1024 * 1024;

void var_uint(Bytes& b, uint64_t v) {
  while (v > 0x7f) {
    b.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}

// One struct of client 5 on root "text" holding `count` elements of content `kind`.
Bytes one_item_of_elements(uint8_t kind, const Bytes& element) {
  Bytes b = {1, 1, 5, 0, kind, 1, 4, 't', 'e', 'x', 't'};
  uint64_t count = (update_size - 20) / element.size();
  var_uint(b, count);
  for (uint64_t i = 0; i < count; ++i) b.insert(b.end(), element.begin(), element.end());
  b.push_back(0);  // no deletions
  return b;
}

// Client 5's structs: the first on root "text", each later one written by `next`.
template <class Next>
Bytes many_structs(size_t each, Next next) {
  uint64_t count = (update_size - 20) / each;
  Bytes b = {1};
  var_uint(b, count);
  b.insert(b.end(), {5, 0, 4, 1, 4, 't', 'e', 'x', 't', 1, 'a'});
  for (uint64_t clock = 1; clock < count; ++clock) next(b, clock);
  b.push_back(0);
  return b;
}

struct Shape {
  const char* name;
  Bytes update;
};

std::vector<Shape> shapes() {
  return {
      {"any: one item of one-byte elements", one_item_of_elements(8, {120})},
      {"json: one item of two-byte elements", one_item_of_elements(2, {1, '1'})},
      {"gc: two-byte ranges", many_structs(2,
                                           [](Bytes& b, uint64_t) {
                                             b.insert(b.end(), {0, 1});
                                           })},
      {"string: one-character items, each after the previous",
       many_structs(6,
                    [](Bytes& b, uint64_t clock) {
                      b.insert(b.end(), {0x84, 5});
                      var_uint(b, clock - 1);
                      b.insert(b.end(), {1, 'a'});
                    })},
      // Items that can't merge keep their per-item cost (as in the reference's model).
      {"string: one-character items, each after the first",
       many_structs(5,
                    [](Bytes& b, uint64_t) {
                      b.insert(b.end(), {0x84, 5, 0, 1, 'a'});
                    })},
  };
}

void measure(const Shape& shape) {
  double size = static_cast<double>(shape.update.size());
  int64_t base = heap_now.load();
  heap_peak.store(base);
  int64_t decoded_bytes = 0;
  {
    auto decoded = ycrdt::decode_update(shape.update);
    if (!decoded) std::abort();
    decoded_bytes = heap_now.load() - base;
  }
  int64_t decode_peak = heap_peak.load() - base;
  heap_peak.store(heap_now.load());
  auto doc = ycrdt::doc_new(1);
  bool applied = false;
  {
    ycrdt::Transaction t(*doc);
    applied = ycrdt::apply_update_bytes(t, shape.update).has_value();
  }
  int64_t kept = heap_now.load() - base;
  int64_t apply_peak = heap_peak.load() - base;
  // What ycrdt itself counts of the document (`doc_heap_bytes`), beside what it took.
  std::printf(
      "{\"shape\": \"%s\", \"update_bytes\": %zu, \"applied\": %s, \"decoded_x\": %.2f, "
      "\"decode_peak_x\": %.2f, \"document_x\": %.2f, \"apply_peak_x\": %.2f, "
      "\"counted_x\": %.2f}\n",
      shape.name, shape.update.size(), applied ? "true" : "false", decoded_bytes / size,
      decode_peak / size, kept / size, apply_peak / size,
      static_cast<double>(ycrdt::doc_heap_bytes(*doc)) / size);
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

void operator delete(void* p) noexcept {
  if (!p) return;
  heap_now -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

int main() {
  for (const auto& shape : shapes()) measure(shape);
  return 0;
}
