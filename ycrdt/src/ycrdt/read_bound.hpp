#pragma once
// The most heap that reading an update takes: decoding it, the trial run that bounds its cost
// before anything changes, and the work lists its integration keeps while it runs, besides what
// the document keeps of it (`UpdateCost::memory`). Decoded, a struct that two bytes encode takes a
// record of a few hundred bytes, so an update of such structs takes over a hundred times its
// size; the bound is worked out by a pass over the bytes that makes nothing, so that a holder of
// documents can take it from a budget, or refuse the update, before decoding starts.
//
// Every allocation is counted as the allocator lays it out (allocation.hpp). What the trial run
// keeps for the structs it integrates is bounded by the work it may do: each struct it links
// costs `link_work` and a lookup, each cut `cut_work`, so a work limit bounds them too.

#include <cstdint>
#include <span>

#include "ycrdt/doc.hpp"

namespace ycrdt {

/// The most heap reading `bytes` into `doc` within a work limit of `max_work` (as
/// `UpdateLimits::max_work`) takes at once, besides the document's growth; the error decoding
/// gives when the bytes don't decode. Once what it has counted passes `stop_past`, the pass
/// ends there and gives that count.
Result<uint64_t> read_heap_bound(const Doc& doc, std::span<const uint8_t> bytes, uint64_t max_work,
                                 uint64_t stop_past = UINT64_MAX);

}  // namespace ycrdt
