#include "support/crafted_updates.hpp"

#include <initializer_list>
#include <string>

#include "ycrdt/item.hpp"  // the complete types a StructRef holds

namespace velmora::testing {

ycrdt::StructRef one_char(std::uint64_t client, ycrdt::OptId origin, ycrdt::OptId right_origin,
                          char c) {
  ycrdt::StructRef s;
  s.id = {client, 0};
  s.len = 1;
  s.origin = origin;
  s.right_origin = right_origin;
  s.content.kind = ycrdt::ContentKind::String;
  s.content.text = std::string(1, c);
  return s;
}

std::vector<std::uint8_t> inserts_at_one_place(ycrdt::Id origin, std::uint64_t first_client,
                                               std::size_t count, std::uint64_t client_step) {
  ycrdt::Update update;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t client = first_client + client_step * i;
    update.clients[client].push_back(one_char(client, ycrdt::some_id(origin), {}));
  }
  return ycrdt::encode_update(update);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& part : parts) b.insert(b.end(), part.begin(), part.end());
  return b;
}

// A lib0 varuint.
Bytes var(std::uint64_t v) {
  Bytes b;
  for (; v > 0x7f; v >>= 7) b.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
  b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

// An update of one client section, the struct `first` and then as many runs `each` of
// `per_each` structs as stay within `bytes`, and no deletions.
Bytes one_client(std::uint64_t client, std::size_t bytes, const Bytes& first, const Bytes& each,
                 std::size_t per_each) {
  // The section count, its struct count (four bytes at most here), the client, its first clock,
  // and the empty delete set.
  const std::size_t room = bytes - 1 - 4 - var(client).size() - 1 - 1;
  Bytes structs = first;
  std::size_t count = 1;
  for (; structs.size() + each.size() <= room; count += per_each) {
    structs.insert(structs.end(), each.begin(), each.end());
  }
  return joined({{1}, var(count), var(client), {0}, structs, {0}});
}

// Clients from `client` on with one collected range each, as many as stay within `bytes`.
Bytes one_struct_clients(std::uint64_t client, std::size_t bytes) {
  Bytes sections;
  std::size_t count = 0;
  for (std::uint64_t c = client;; ++c, ++count) {
    Bytes section = joined({{1}, var(c), {0, 0x00, 0x01}});
    if (4 + sections.size() + section.size() + 1 > bytes) break;
    sections.insert(sections.end(), section.begin(), section.end());
  }
  return joined({var(count), sections, {0}});
}

}  // namespace

const char* shape_name(CostlyShape shape) {
  switch (shape) {
    case CostlyShape::RangesAndGaps:
      return "ranges and gaps";
    case CostlyShape::NestedTypes:
      return "nested types";
    case CostlyShape::OneStructClients:
      return "one-struct clients";
  }
  return "";
}

std::vector<std::uint8_t> costly_to_read(CostlyShape shape, std::size_t bytes,
                                         std::uint64_t client) {
  switch (shape) {
    case CostlyShape::RangesAndGaps:
      // A collected range, then a gap and a range in turn, each one clock long.
      return one_client(client, bytes, {0x00, 0x01}, {0x0a, 0x01, 0x00, 0x01}, 2);
    case CostlyShape::NestedTypes:
      // An array on root "t", then arrays after it.
      return one_client(client, bytes, {0x07, 0x01, 0x01, 't', 0x00},
                        joined({{0x87}, var(client), {0x00, 0x00}}), 1);
    case CostlyShape::OneStructClients:
      return one_struct_clients(client, bytes);
  }
  return {};
}

}  // namespace velmora::testing
