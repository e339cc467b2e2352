#include "support/crafted_updates.hpp"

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

}  // namespace velmora::testing
