/*
 * Packs each remote person into one float array: the id, then that person's presence floats. Space
 * is reserved up front at presence_stride floats per person.
 */
#include "lib/script_output.hpp"

namespace velmora {

gdext::Floats flatten_remote_presence(
    const std::vector<std::pair<std::uint16_t, PresenceLive>>& people) {
  gdext::Floats flat;
  flat.reserve(people.size() * presence_stride);
  for (const auto& [id, presence] : people) {
    flat.push_back(static_cast<float>(id));  // every u16 is exact in a float
    auto floats = presence_live_to_floats(presence);
    flat.insert(flat.end(), floats.begin(), floats.end());
  }
  return flat;
}

}  // namespace velmora
