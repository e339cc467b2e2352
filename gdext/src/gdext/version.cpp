/*
 * Reads the running engine's version through one of two interface functions and decides whether a
 * product may run in it. read_engine_version tries each query function by name and returns none
 * when the engine offers neither. version_refusal takes that result and the required major and
 * minor and returns either nothing or the error sentence for the user.
 */
#include "gdext/version.hpp"

#include <string>

namespace gdext {

using namespace abi;

std::optional<EngineVersion> read_engine_version(GetProcAddress get_proc_address) {
  // The first function is preferred, and the second is asked only when the first is absent. Each
  // one fills its own struct, and only major, minor and patch are kept.
  if (InterfaceFunction first = get_proc_address("get_godot_version")) {
    GodotVersion v{};
    reinterpret_cast<void (*)(GodotVersion*)>(first)(&v);
    return EngineVersion{v.major, v.minor, v.patch};
  }
  if (InterfaceFunction second = get_proc_address("get_godot_version2")) {
    GodotVersion2 v{};
    reinterpret_cast<void (*)(GodotVersion2*)>(second)(&v);
    return EngineVersion{v.major, v.minor, v.patch};
  }
  return std::nullopt;
}

std::optional<std::string> version_refusal(std::string_view product,
                                           const std::optional<EngineVersion>& version,
                                           std::uint32_t major, std::uint32_t minor) {
  std::string needed = std::string(product) + " needs Godot " + std::to_string(major) + "." +
                       std::to_string(minor) + " or newer";
  if (!version) return needed + "; this editor doesn't report its version";
  // The major decides on its own when it differs. With 4.6 required, 5.0 passes even though 0 < 6,
  // 4.5 fails, and 4.6 or 4.7 pass.
  bool new_enough = version->major > major || (version->major == major && version->minor >= minor);
  if (new_enough) return std::nullopt;
  return needed + "; this editor is Godot " + std::to_string(version->major) + "." +
         std::to_string(version->minor) + "." + std::to_string(version->patch);
}

}  // namespace gdext
