#pragma once
// Delete sets: per client, the clock ranges whose content is deleted.

#include <cstdint>
#include <map>
#include <vector>

#include "ycrdt/lib0.hpp"

namespace ycrdt {

/// A run of clocks [clock, clock + len).
struct DeleteRange {
  uint64_t clock = 0;
  uint64_t len = 0;
};

/// Deleted ranges per client; `normalize` sorts and merges them.
struct DeleteSet {
  std::map<uint64_t, std::vector<DeleteRange>> clients;
  // Ranges of length 0 that a peer sent: they delete nothing, but the reference cuts the item
  // that holds their clock, which shows when the cut falls inside a surrogate pair.
  std::map<uint64_t, std::vector<uint64_t>> empty_ranges;
};

/// Adds a range (unsorted until normalized).
void add_range(DeleteSet& ds, uint64_t client, uint64_t clock, uint64_t len);
/// Sorts each client's ranges and merges overlapping or touching ones.
void normalize(DeleteSet& ds);
/// True when the set holds no range (of any length).
bool is_empty(const DeleteSet& ds);
/// True when the (normalized) set contains the id.
bool contains(const DeleteSet& ds, uint64_t client, uint64_t clock);
/// Adds every range of `from` (empty ones too) into `into` and normalizes.
void merge_into(DeleteSet& into, const DeleteSet& from);
/// Writes the set as the reference does (clients descending, clock and length varuints).
void write_delete_set(Lib0Encoder& e, const DeleteSet& ds);
/// Reads an encoded delete set; ranges of length 0 go to `empty_ranges`.
Result<DeleteSet> read_delete_set(Lib0Decoder& d);

}  // namespace ycrdt
