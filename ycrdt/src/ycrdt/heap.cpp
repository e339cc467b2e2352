#include "ycrdt/heap.hpp"

#include <algorithm>
#include <unordered_set>

namespace ycrdt {
namespace {

// The allocator's header of one allocation, with its rounding.
constexpr uint64_t header = 16;
// A node of a map or set: its links and the allocator's header.
constexpr uint64_t node = 32 + header;

uint64_t string_heap(const std::string& s) {
  // Short strings live inside the string itself.
  return s.capacity() > 15 ? s.capacity() + 1 + header : 0;
}

template <class T>
uint64_t vector_heap(const std::vector<T>& v) {
  return v.capacity() > 0 ? v.capacity() * sizeof(T) + header : 0;
}

constexpr uint64_t extra_heap_bytes = sizeof(ContentExtra) + header;
// Buffers made with `make_shared`: the buffer and its control block in one allocation.
constexpr uint64_t text_buffer_bytes = sizeof(TextBuffer) + 16 + header;
constexpr uint64_t element_buffer_bytes = sizeof(ElementBuffer) + 16 + header;
constexpr uint64_t branch_heap_bytes = sizeof(Branch) + header;

// Adds up a document's heap; shared buffers count once.
struct Walk {
  std::unordered_set<const void*> seen;
  uint64_t bytes = 0;

  void content(const Content& c) {
    bytes += string_heap(c.text);
    if (!c.extra) return;
    const ContentExtra& e = *c.extra;
    bytes += extra_heap_bytes + string_heap(e.key) + string_heap(e.value);
    if (const TextBuffer* t = e.shared_text.buffer.get(); t && seen.insert(t).second) {
      bytes += text_buffer_bytes + string_heap(t->bytes) + vector_heap(t->marks);
    }
    if (const ElementBuffer* el = e.elements.buffer.get(); el && seen.insert(el).second) {
      bytes += element_buffer_bytes + string_heap(el->bytes) + vector_heap(el->checkpoints);
    }
    if (e.type) branch(*e.type);
  }

  void branch(const Branch& b) {
    bytes += branch_heap_bytes + string_heap(b.name) + b.map.bucket_count() * sizeof(void*) +
             vector_heap(b.positions.blocks) + vector_heap(b.positions.tree) +
             vector_heap(b.markers);
    bytes += b.positions.blocks.size() * (sizeof(PositionBlock) + header);
    for (const auto& [key, value] : b.map) bytes += node + sizeof(key) + string_heap(key);
  }

  void item(const Item& i) {
    bytes += sizeof(Item) + header;
    if (i.extra) bytes += sizeof(ItemExtra) + header + string_heap(i.extra->parent_sub);
    content(i.content);
  }

  void waiting(const StructRef& s) {
    bytes += string_heap(s.parent_name) + string_heap(s.parent_sub);
    content(s.content);
  }
};

}  // namespace

uint64_t doc_heap_bytes(const Doc& doc) {
  Walk w;
  w.bytes = sizeof(Doc) + header + string_heap(doc.guid);
  w.bytes += doc.store.clients.bucket_count() * sizeof(void*);
  for (const auto& [client, items] : doc.store.clients) {
    w.bytes += node + vector_heap(items);
    for (const Item* i : items) w.item(*i);
  }
  for (const auto& [name, root] : doc.roots) {
    w.bytes += node + sizeof(name) + string_heap(name);
    w.branch(*root);
  }
  for (const auto& [client, refs] : doc.pending) {
    w.bytes += node + vector_heap(refs);
    for (const StructRef& s : refs) w.waiting(s);
  }
  w.bytes += doc.pending_missing.size() * (node + 16);
  for (const auto& [client, ranges] : doc.pending_ds.clients) w.bytes += node + vector_heap(ranges);
  for (const auto& [client, clocks] : doc.pending_ds.empty_ranges) {
    w.bytes += node + vector_heap(clocks);
  }
  return w.bytes;
}

uint64_t struct_heap_bound(const StructRef& s, uint64_t encoded_bytes) {
  // The struct itself, or the decoded struct that waits; a collected range holds no content.
  uint64_t bytes = struct_heap_bytes + sizeof(StructRef);
  if (s.kind != StructKind::Item) return bytes;
  // Content takes at most what encodes it, as plain bytes or one buffer of elements with an
  // offset per 64 elements (or an eighth of room once continued); a string may later become a
  // shared buffer with a mark per 1024 bytes, and be copied once more. Other kinds keep their
  // fields apart, and a type holds a shared type of its own.
  bytes += encoded_bytes + encoded_bytes / 8 + header;
  if (s.has_parent_sub) bytes += sizeof(ItemExtra) + header;
  switch (s.content.kind) {
    case ContentKind::Deleted:
      break;
    case ContentKind::String:
      bytes += encoded_bytes + encoded_bytes / 8;
      break;
    case ContentKind::Type:
      bytes += branch_heap_bytes + 2 * extra_heap_bytes;
      break;
    default:
      bytes += extra_heap_bytes + element_buffer_bytes + header;
      break;
  }
  return bytes;
}

uint64_t root_heap_bound(const std::string& name) {
  // The roots' key is a copy of the name at its size; the type's copy is assigned into a short
  // string, whose storage then grows to at least twice the short capacity.
  const uint64_t key_bytes = name.size() > 15 ? name.size() + 1 + header : 0;
  const uint64_t name_bytes =
      name.size() > 15 ? std::max<uint64_t>(name.size(), 30) + 1 + header : 0;
  // The type's empty map has one bucket; its first item makes the first block of its positions.
  const uint64_t first_block =
      sizeof(void*) + header + sizeof(PositionBlock) + header + 2 * sizeof(uint64_t) + header;
  return node + sizeof(std::string) + key_bytes + name_bytes + branch_heap_bytes + sizeof(void*) +
         first_block;
}

uint64_t cut_heap_bound(uint64_t text_bytes, uint64_t copied_bytes) {
  // The new piece; both pieces may come to view one shared buffer, which keeps a character mark
  // per 1024 bytes, and a piece under 64 bytes takes a copy.
  return struct_heap_bytes + 2 * extra_heap_bytes + text_buffer_bytes + 64 + header +
         text_bytes / 64 + copied_bytes + 2 * header;
}

uint64_t continuation_heap_bound(const Item& item) {
  // Storage of its own grows by an eighth of what it then holds; a piece of a shared buffer is
  // first copied into storage of its own, unless it alone holds the buffer and ends it, when the
  // buffer grows in place.
  const Content& c = item.content;
  uint64_t held = c.text.size();
  uint64_t copied = 0;
  if (c.extra && c.extra->shared_text.buffer) {
    held = c.extra->shared_text.buffer->bytes.size();
    copied = content_text(c).size();
  }
  if (c.extra && c.extra->elements.buffer) {
    const ElementRun& run = c.extra->elements;
    held = run.buffer->bytes.size() + vector_heap(run.buffer->checkpoints);
    copied = run.end - run.begin + (run.count / 64 + 1) * sizeof(uint64_t);
  }
  return held / 8 + copied + copied / 8 + element_buffer_bytes + header;
}

}  // namespace ycrdt
