#pragma once
// State vectors: for each client, the clock up to which a document holds its structs.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "ycrdt/error.hpp"

namespace ycrdt {

/// Next expected clock per client; clients with clock 0 are absent.
struct StateVector {
  std::map<uint64_t, uint64_t> clocks;
  friend bool operator==(const StateVector&, const StateVector&) = default;
};

/// The clock of the client, 0 when absent.
uint64_t state_of(const StateVector& sv, uint64_t client);
/// Encodes as the reference does: count, then client and clock varuints (clients descending).
std::vector<uint8_t> encode_state_vector(const StateVector& sv);
/// Decodes an encoded state vector; malformed bytes are an error.
Result<StateVector> decode_state_vector(std::span<const uint8_t> bytes);

}  // namespace ycrdt
