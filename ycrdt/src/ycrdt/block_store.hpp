#pragma once
// Per-client lists of structs in clock order, with lookup and splitting by id.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ycrdt/id.hpp"
#include "ycrdt/item.hpp"
#include "ycrdt/state_vector.hpp"

namespace ycrdt {

struct Transaction;

/// Owns every integrated struct; each client's list covers clocks 0..state without gaps.
struct BlockStore {
  std::unordered_map<uint64_t, std::vector<Item*>> clients;
  BlockStore() = default;
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;
  ~BlockStore();
};

/// The next clock expected from the client (0 when the store holds none of its structs).
uint64_t store_state(const BlockStore& store, uint64_t client);
/// The state vector of the store.
StateVector store_state_vector(const BlockStore& store);
/// Index of the struct containing `clock`; the clock must lie below the client's state.
size_t find_index(const std::vector<Item*>& items, uint64_t clock);
/// The struct containing the id, or null when the store doesn't hold it.
Item* find_item(const BlockStore& store, Id id);
/// Appends a struct at its client's end; its clock must equal the client's state.
void add_struct(BlockStore& store, Item* item);
/// Cuts items[index] at clock offset `diff`, inserts the right part after it and returns it.
Item* split_item(Transaction& t, std::vector<Item*>& items, size_t index, uint64_t diff);
/// Index of the struct starting at `clock`, splitting an item when needed.
size_t find_index_clean_start(Transaction& t, std::vector<Item*>& items, uint64_t clock);
/// The struct starting at the id (split when needed), or null when absent.
Item* item_clean_start(Transaction& t, Id id);
/// The struct ending at the id (split when needed), or null when absent.
Item* item_clean_end(Transaction& t, Id id);

}  // namespace ycrdt
