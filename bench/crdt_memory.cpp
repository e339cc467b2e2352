// Heap memory that one large update costs: decoded, and as a document after applying it to an
// empty one (what the relay and every editor keep), for update shapes a peer could send, beside
// the bound of what reading it takes that the relay counts before decoding it.
// Prints one JSON line per shape with the figures as multiples of the update's size.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/crafted_updates.hpp"
#include "support/heap_probe.hpp"
#include "ycrdt/heap.hpp"
#include "ycrdt/read_bound.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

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
  std::string name;
  Bytes update;
};

std::vector<Shape> shapes() {
  std::vector<Shape> all = {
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
  for (auto shape : velmora::testing::costly_shapes) {
    all.push_back({velmora::testing::shape_name(shape),
                   velmora::testing::costly_to_read(shape, update_size)});
  }
  return all;
}

void measure(const Shape& shape) {
  double size = static_cast<double>(shape.update.size());
  auto doc = ycrdt::doc_new(1);
  auto bound = ycrdt::read_heap_bound(*doc, shape.update, UINT64_MAX);
  int64_t decoded_bytes = 0;
  int64_t decode_peak = 0;
  {
    velmora::testing::HeapProbe probe;
    {
      auto decoded = ycrdt::decode_update(shape.update);
      if (!decoded) std::abort();
      decoded_bytes = probe.now();
    }
    decode_peak = probe.peak();
  }
  bool applied = false;
  int64_t kept = 0;
  int64_t apply_peak = 0;
  {
    velmora::testing::HeapProbe probe;
    {
      ycrdt::Transaction t(*doc);
      applied = ycrdt::apply_update_bytes(t, shape.update).has_value();
    }
    kept = probe.now();
    apply_peak = probe.peak();
  }
  // What ycrdt itself counts of the document (`doc_heap_bytes`), beside what it took.
  std::printf(
      "{\"shape\": \"%s\", \"update_bytes\": %zu, \"applied\": %s, \"read_bound_x\": %.2f, "
      "\"decoded_x\": %.2f, \"decode_peak_x\": %.2f, \"document_x\": %.2f, "
      "\"apply_peak_x\": %.2f, \"counted_x\": %.2f}\n",
      shape.name.c_str(), shape.update.size(), applied ? "true" : "false",
      bound ? static_cast<double>(*bound) / size : -1.0, decoded_bytes / size, decode_peak / size,
      kept / size, apply_peak / size, static_cast<double>(ycrdt::doc_heap_bytes(*doc)) / size);
}

}  // namespace

int main() {
  for (const auto& shape : shapes()) measure(shape);
  return 0;
}
