#pragma once
// Identifiers of CRDT structs: the creating client and its clock.

#include <cstdint>
#include <functional>

namespace ycrdt {

/// One position in one client's sequence of inserted units.
struct Id {
  uint64_t client = 0;
  uint64_t clock = 0;
  friend bool operator==(const Id&, const Id&) = default;
};

/// An Id that may be absent (an item without a left or right origin).
struct OptId {
  Id id;
  bool present = false;
  friend bool operator==(const OptId& a, const OptId& b) {
    return a.present == b.present && (!a.present || a.id == b.id);
  }
};

/// Wraps an id as present.
inline OptId some_id(Id id) {
  return {id, true};
}

}  // namespace ycrdt
