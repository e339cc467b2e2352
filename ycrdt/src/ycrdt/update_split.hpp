#pragma once
// One update cut into several smaller ones that, applied in order, give what the whole gives;
// and what an update holds, read from its bytes alone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ycrdt/error.hpp"
#include "ycrdt/state_vector.hpp"

namespace ycrdt {

/// Smallest limit `split_update` takes: room for a piece's counts and one short struct.
inline constexpr size_t min_split_bytes = 256;

/// Splits a v1 update into updates of at most `max_bytes` bytes each. Applied one after another
/// in the order given to a document that held what the whole needed, each integrates whole:
/// every struct comes in the piece of, or a piece after, the structs it names (its origins and
/// parent), a long item goes as consecutive parts (text cut between characters), and the deleted
/// ranges come last. Together they give what the whole gives, except deleted ranges of length 0,
/// which, as every encoding of ours, they drop. An update within the limit comes back as it was.
/// Bytes that don't decode give their error; a struct that doesn't fit alone and can't be cut
/// (only text, deleted, JSON and Any content can), or a limit below `min_split_bytes`, gives
/// `Error::TooLargeToSplit`.
Result<std::vector<std::vector<uint8_t>>> split_update(std::span<const uint8_t> update,
                                                       size_t max_bytes);

/// The state vector of what an update holds from the start of each client's clocks, read as the
/// reference's `encodeStateVectorFromUpdate` reads it: for each client whose structs begin at
/// clock 0, where its first gap begins or its structs end. Bytes that don't decode give their
/// error.
Result<StateVector> update_state_vector(std::span<const uint8_t> update);

}  // namespace ycrdt
