#pragma once
// Inside the fake editor: the Variant model's payload operations.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fake_editor.hpp"

namespace velmora::testing::fake {

/// Bytes a type's payload takes.
std::size_t payload_size(std::int32_t type);
/// Builds a type's default value in uninitialized payload storage.
void make_default(std::int32_t type, void* payload);
/// Builds a copy of `from` in uninitialized storage `to` (Array and Dictionary share, the rest
/// copy).
void copy_payload(std::int32_t type, void* to, const void* from);
/// Destroys a payload and zeroes its bytes.
void destroy_payload(std::int32_t type, void* payload);
Variant copy_variant(const Variant& from);

/// Elements of an Array or packed array payload.
std::int64_t container_size(std::int32_t type, const void* payload);
void container_resize(std::int32_t type, void* payload, std::size_t size);
/// A pointer to element `index`; null, with a misuse noted, outside the container.
void* element(std::int32_t type, void* payload, std::int64_t index);

/// Sets a Dictionary entry (replacing an equal key, else appending).
void dictionary_set(void* payload, const Variant& key, const Variant& value);
const std::vector<std::pair<Variant, Variant>>& dictionary_items(const void* payload);

/// True when the engine's strict rules convert a `from` value into a `to` parameter.
bool converts_strictly(std::int32_t from, std::int32_t to);
/// Builds a `to` value from `from` in `out` as the engine's one-argument constructors do; false
/// (with `out` nil) when they don't.
bool construct_from(std::int32_t to, const Variant& from, Variant& out);

}  // namespace velmora::testing::fake
