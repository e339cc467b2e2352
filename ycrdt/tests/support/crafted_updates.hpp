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

/// The update shapes that take the most memory to read for their size, as an invited editor
/// might craft them (a document's text never needs them): collected ranges and gaps in turn, two
/// bytes each, which don't join; nested types after one item, four bytes each; and clients of one
/// collected range each, about seven bytes each.
enum class CostlyShape : std::uint8_t { RangesAndGaps, NestedTypes, OneStructClients };

/// The shapes, in order.
inline constexpr CostlyShape costly_shapes[] = {
    CostlyShape::RangesAndGaps, CostlyShape::NestedTypes, CostlyShape::OneStructClients};

/// The shape's name, "ranges and gaps", "nested types" or "one-struct clients".
const char* shape_name(CostlyShape shape);

/// An update of `shape` of at most `bytes` bytes (and nearly that many) that decodes; its structs
/// are of client `client` (the first of them for one-struct clients), on a root type named "t".
std::vector<std::uint8_t> costly_to_read(CostlyShape shape, std::size_t bytes,
                                         std::uint64_t client = 1);

}  // namespace velmora::testing
