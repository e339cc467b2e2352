/*
 * Converts a state vector to and from its varuint encoding: a count, then one client and clock
 * pair per entry, with absent clients reading as clock 0.
 */
#include "ycrdt/state_vector.hpp"

#include "ycrdt/lib0.hpp"

namespace ycrdt {

uint64_t state_of(const StateVector& sv, uint64_t client) {
  auto it = sv.clocks.find(client);
  return it == sv.clocks.end() ? 0 : it->second;
}

std::vector<uint8_t> encode_state_vector(const StateVector& sv) {
  Lib0Encoder e;
  write_var_uint(e, sv.clocks.size());
  // Walking the map backwards writes the clients from highest to lowest.
  for (auto it = sv.clocks.rbegin(); it != sv.clocks.rend(); ++it) {
    write_var_uint(e, it->first);
    write_var_uint(e, it->second);
  }
  return std::move(e.buf);
}

Result<StateVector> decode_state_vector(std::span<const uint8_t> bytes) {
  Lib0Decoder d{bytes};
  auto n = read_var_uint(d);
  if (!n) return velmora::unexpected(n.error());
  StateVector sv;
  for (uint64_t i = 0; i < *n; ++i) {
    auto client = read_var_uint(d);
    if (!client) return velmora::unexpected(client.error());
    auto clock = read_var_uint(d);
    if (!clock) return velmora::unexpected(clock.error());
    // A zero clock is dropped so that clients with clock 0 stay absent; a client given twice keeps
    // its later clock.
    if (*clock > 0) sv.clocks[*client] = *clock;
  }
  return sv;
}

}  // namespace ycrdt
