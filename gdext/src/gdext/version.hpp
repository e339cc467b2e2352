#pragma once
// The engine's version, read through the interface, and whether it is new enough.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gdext/abi.hpp"

namespace gdext {

struct EngineVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};

/// Reads the version through "get_godot_version", or "get_godot_version2" when the engine
/// doesn't offer the first; none when it offers neither.
std::optional<EngineVersion> read_engine_version(abi::GetProcAddress get_proc_address);

/// Why `product` can't run in the engine: none when the version is `major`.`minor` or newer,
/// otherwise a sentence naming both versions (or saying the engine gave none).
std::optional<std::string> version_refusal(std::string_view product,
                                           const std::optional<EngineVersion>& version,
                                           std::uint32_t major, std::uint32_t minor);

}  // namespace gdext
