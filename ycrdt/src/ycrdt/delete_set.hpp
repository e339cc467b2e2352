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
/// Reads an encoded delete set as `read_delete_set` does, making nothing: each client with its
/// number of ranges goes to `client(client, count)` before its ranges, each range to
/// `range(clock, len)`, which gives false to end the walk there.
template <class Client, class Range>
Result<void> walk_delete_set(Lib0Decoder& d, Client&& client, Range&& range) {
  // Ranges end below 2^53 like every clock, so merged ranges still encode and decode.
  constexpr uint64_t max_delete_clock = uint64_t{1} << 53;
  auto n = read_var_uint(d);
  if (!n) return velmora::unexpected(n.error());
  for (uint64_t i = 0; i < *n; ++i) {
    auto id = read_var_uint(d);
    if (!id) return velmora::unexpected(id.error());
    auto count = read_var_uint(d);
    if (!count) return velmora::unexpected(count.error());
    // Each range takes at least two bytes, so a count beyond that is truncated input.
    if (*count > remaining(d) / 2) return velmora::unexpected(Error::UnexpectedEnd);
    client(*id, *count);
    for (uint64_t k = 0; k < *count; ++k) {
      auto clock = read_var_uint(d);
      if (!clock) return velmora::unexpected(clock.error());
      auto len = read_var_uint(d);
      if (!len) return velmora::unexpected(len.error());
      if (*len >= max_delete_clock - *clock) return velmora::unexpected(Error::IntegerOverflow);
      if (!range(*clock, *len)) return {};
    }
  }
  return {};
}

}  // namespace ycrdt
