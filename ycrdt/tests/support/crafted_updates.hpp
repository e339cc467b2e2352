#pragma once
// Hand-made structs and updates for tests and benchmarks: shapes a peer may send that an editor
// never makes, such as many clients inserting at one place.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ycrdt/id.hpp"
#include "ycrdt/update.hpp"

namespace velmora::testing {

/// One character `c` of `client` at its clock 0, between the given origins.
ycrdt::StructRef one_char(std::uint64_t client, ycrdt::OptId origin, ycrdt::OptId right_origin,
                          char c = 'x');

/// `count` one-character inserts right after `origin`, each from its own client: `first_client`
/// and then every `client_step`-th id above it (a step of 2 leaves room for a batch starting one
/// higher to interleave with this one).
std::vector<std::uint8_t> inserts_at_one_place(ycrdt::Id origin, std::uint64_t first_client,
                                               std::size_t count, std::uint64_t client_step = 1);

}  // namespace velmora::testing
