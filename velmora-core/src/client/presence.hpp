#pragma once
// What each editor tells the others about itself: the live presence (a small fixed record of
// numbers, sent often while it changes) and the editor status (screen, scene, selection, script,
// what is being edited). The relay passes both on as bytes without reading them; the layouts
// here are an agreement between editors alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "proto/decode_error.hpp"
#include "proto/wire.hpp"

namespace velmora {

/// Kinds of live presence a record may carry: 0, 1 and 2; their meaning is the script's.
inline constexpr std::uint32_t presence_kind_count = 3;
/// Free float values of a live presence record.
inline constexpr std::size_t presence_value_count = 13;
/// Free integers of a live presence record.
inline constexpr std::size_t presence_int_count = 4;
/// The script's float form of one record: the kind, the 13 values, the 4 integers.
inline constexpr std::size_t presence_float_count = 18;
/// The script's float form of another person: their peer id, then the 18 floats.
inline constexpr std::size_t presence_stride = 19;

/// A person's live presence. An encoded or decoded record always has a kind of 0, 1 or 2;
/// callers that need "no presence yet" may keep another kind in a stored record, but never
/// encode it.
struct PresenceLive {
  std::uint8_t kind = 0;
  std::array<float, presence_value_count> values{};
  std::array<std::int32_t, presence_int_count> ints{};
  bool operator==(const PresenceLive&) const = default;
};

/// Byte limits that clamp_presence_state applies to the local status (received ones are kept
/// as they come).
inline constexpr std::size_t max_screen_bytes = 32;
inline constexpr std::size_t max_scene_bytes = 512;
inline constexpr std::size_t max_selection_entries = 32;
inline constexpr std::size_t max_selection_entry_bytes = 160;
inline constexpr std::size_t max_script_bytes = 512;
inline constexpr std::size_t max_editing_bytes = 128;
/// The longest encoding of a clamped status.
inline constexpr std::size_t max_presence_state_bytes = 6376;

/// A person's editor status; texts are UTF-8 and their limits count bytes.
struct PresenceState {
  std::string screen;
  std::string scene;
  std::vector<std::string> selection;
  std::string script;
  std::string editing;
  bool operator==(const PresenceState&) const = default;
};

/// Appends a record's 57 to 73 bytes: the kind, 13 raw little-endian floats, 4 zigzag varints.
/// A kind above 2 is a broken invariant and ends the program ("always serializes").
void encode_presence_live(const PresenceLive& presence, WireWriter& out);

/// The record's bytes in a fresh vector.
Bytes presence_live_to_bytes(const PresenceLive& presence);

/// Reads a record from the front of `bytes` (trailing bytes ignored); a kind above 2 is an
/// invalid value, a short input ends the input. Floats are taken as they come, NaN included.
Result<PresenceLive, DecodeError> decode_presence_live(ByteSpan bytes);

/// Appends a status: each text and the selection entries length-prefixed, the selection led by
/// its entry count.
void encode_presence_state(const PresenceState& state, WireWriter& out);

/// The status's bytes in a fresh vector.
Bytes presence_state_to_bytes(const PresenceState& state);

/// Reads a status from the front of `bytes`; texts must be UTF-8. Nothing is cut.
Result<PresenceState, DecodeError> decode_presence_state(ByteSpan bytes);

/// The record of the script's float form: none with fewer than 18 floats (later ones are
/// ignored). The kind is the first float clamped to 0..255 and cut toward zero, 1 and 2 kept
/// and anything else 0; NaN and infinite values become 0; integers are cut toward zero and
/// saturate at the i32 range, NaN giving 0.
std::optional<PresenceLive> presence_live_from_floats(std::span<const float> floats);

/// The 18 floats of a record; integers above 2^24 in magnitude lose their low bits.
std::array<float, presence_float_count> presence_live_to_floats(const PresenceLive& presence);

/// The status cut to its limits: each text to the longest prefix within its limit that ends on
/// a UTF-8 character boundary, the selection to its first 32 entries, each cut the same way.
PresenceState clamp_presence_state(PresenceState state);

}  // namespace velmora
