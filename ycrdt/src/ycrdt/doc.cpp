/*
 * Creates documents and exports their state as v1 updates. `encode_state_as_update` picks each
 * client whose stored or pending structs reach past `since`, writes them in descending client
 * order through `write_client`, then writes the deletions of stored items merged with pending
 * deletions. The byte-level apply first decodes and then hands off to `apply_update`; the limited
 * form first bounds the heap that reading takes.
 */
#include "ycrdt/doc.hpp"

#include <algorithm>
#include <random>

#include "ycrdt/read_bound.hpp"
#include "ycrdt/transaction.hpp"

namespace ycrdt {
namespace {

void erase_key(auto& list, const std::string& key) {
  list.erase(std::remove_if(list.begin(), list.end(), [&](auto& e) { return e.first == key; }),
             list.end());
}

// Writes one client's structs from `from` on: the store's first, then pending ones after a
// Skip over any gap, as merging a document with its pending update gives.
bool write_client(Lib0Encoder& out, const Doc& doc, uint64_t client, uint64_t from) {
  Lib0Encoder body;
  uint64_t count = 0;
  uint64_t first = 0;
  uint64_t next = from;
  // The store holds structs past `from`: writing starts inside the item that holds `from`, trimmed
  // by the offset into it.
  if (store_state(doc.store, client) > from) {
    const auto& items = doc.store.clients.at(client);
    size_t start = find_index(items, from);
    write_item(body, *items[start], from - items[start]->id.clock);
    for (size_t i = start + 1; i < items.size(); ++i) write_item(body, *items[i], 0);
    count += items.size() - start;
    first = from;
    next = store_state(doc.store, client);
  }
  auto p = doc.pending.find(client);
  if (p != doc.pending.end()) {
    for (const auto& s : p->second) {
      // An empty item at the end of what is written still waits (and holds up what follows).
      if (s.len == 0 ? s.id.clock < next : s.id.clock + s.len <= next) continue;
      // With nothing written yet, the first struct sets the start clock without a gap.
      if (count == 0) {
        first = next = std::max(next, s.id.clock);
      } else if (s.id.clock > next) {
        write_u8(body, 10);
        write_var_uint(body, s.id.clock - next);
        ++count;
        next = s.id.clock;
      }
      // The offset trims what overlaps clocks already written.
      write_struct_ref(body, s, next - s.id.clock);
      ++count;
      next = s.id.clock + s.len;
    }
  }
  // A client with nothing to write adds no header, and the caller leaves it out of the count.
  if (count == 0) return false;
  write_var_uint(out, count);
  write_var_uint(out, client);
  write_var_uint(out, first);
  write_raw(out, std::string_view(reinterpret_cast<const char*>(body.buf.data()), body.buf.size()));
  return true;
}

DeleteSet store_delete_set(const BlockStore& store) {
  DeleteSet ds;
  for (const auto& [client, items] : store.clients) {
    for (const Item* item : items) {
      if (item->deleted) add_range(ds, client, item->id.clock, item->len);
    }
  }
  return ds;
}

}  // namespace

std::unique_ptr<Doc> doc_new() {
  std::random_device rd;
  return doc_new(rd());
}

std::unique_ptr<Doc> doc_new(uint64_t client_id) {
  auto doc = std::make_unique<Doc>();
  doc->client_id = client_id;
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  // The guid is 32 hex digits, each from one random draw.
  for (int i = 0; i < 32; ++i) doc->guid += digits[rd() % 16];
  return doc;
}

Branch& get_or_insert_root(Doc& doc, const std::string& name) {
  auto& slot = doc.roots[name];
  if (!slot) {
    slot = std::make_unique<Branch>();
    slot->name = name;
  }
  return *slot;
}

StateVector doc_state_vector(const Doc& doc) {
  return store_state_vector(doc.store);
}

bool has_pending(const Doc& doc) {
  return !doc.pending.empty() || !is_empty(doc.pending_ds);
}

std::vector<uint8_t> encode_state_as_update(const Doc& doc, const StateVector& since) {
  std::vector<std::pair<uint64_t, uint64_t>> clients;
  for (const auto& [client, items] : doc.store.clients) {
    if (store_state(doc.store, client) > state_of(since, client)) {
      clients.emplace_back(client, state_of(since, client));
    }
  }
  for (const auto& [pending_client, refs] : doc.pending) {
    uint64_t client = pending_client;
    bool listed =
        std::any_of(clients.begin(), clients.end(), [&](auto& c) { return c.first == client; });
    // A client only in `pending` starts past both `since` and its stored state.
    if (!listed && !refs.empty() &&
        refs.back().id.clock + refs.back().len > state_of(since, client)) {
      clients.emplace_back(client,
                           std::max(state_of(since, client), store_state(doc.store, client)));
    }
  }
  std::sort(clients.begin(), clients.end(), [](auto& a, auto& b) { return a.first > b.first; });
  Lib0Encoder structs;
  uint64_t written = 0;
  // Structs go to their own encoder because the count of written clients must precede them.
  for (const auto& [client, from] : clients) written += write_client(structs, doc, client, from);
  Lib0Encoder e;
  write_var_uint(e, written);
  e.buf.insert(e.buf.end(), structs.buf.begin(), structs.buf.end());
  DeleteSet ds = store_delete_set(doc.store);
  merge_into(ds, doc.pending_ds);
  write_delete_set(e, ds);
  return std::move(e.buf);
}

void observe_updates(Doc& doc, const std::string& key, UpdateObserver fn) {
  // Removing first lets a repeated key replace its old observer, the new one going last.
  erase_key(doc.update_observers, key);
  doc.update_observers.emplace_back(key, std::move(fn));
}

void unobserve_updates(Doc& doc, const std::string& key) {
  erase_key(doc.update_observers, key);
}

Result<void> apply_update_bytes(Transaction& t, std::span<const uint8_t> bytes) {
  auto update = decode_update(bytes);
  if (!update) return velmora::unexpected(update.error());
  return apply_update(t, std::move(*update));
}

Result<UpdateCost> apply_update_bytes(Transaction& t, std::span<const uint8_t> bytes,
                                      const UpdateLimits& limits) {
  // The reading bound is worked out only when some limit on reading is set.
  if (limits.admit_reading || limits.max_reading < UINT64_MAX) {
    auto reading = read_heap_bound(*t.doc, bytes, limits.max_work, limits.max_reading);
    if (!reading) return velmora::unexpected(reading.error());
    if (*reading > limits.max_reading) return velmora::unexpected(Error::TooCostlyToRead);
    if (limits.admit_reading && !limits.admit_reading(*reading)) {
      return velmora::unexpected(Error::NotAdmitted);
    }
  }
  auto update = decode_update(bytes);
  if (!update) return velmora::unexpected(update.error());
  return apply_update(t, std::move(*update), limits);
}

}  // namespace ycrdt
