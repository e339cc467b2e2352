/*
 * Turns the two kinds of presence into bytes and back, and turns the live record into the script's
 * float form and back. Encoding writes the fields in a fixed order, and decoding reads them in
 * that same order. The float conversions replace what the script sends that a record can't carry,
 * and clamp_presence_state cuts a status to the header's byte limits.
 */
#include "client/presence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fatal.hpp"

namespace velmora {
namespace {

// The float as an integer cut toward zero, saturating at the i32 range; NaN gives 0.
std::int32_t saturating_i32(float value) {
  if (std::isnan(value)) return 0;
  // 2147483648 is 2^31, one past the i32 maximum, and it is exact as a float. Comparing before the
  // cast keeps the cast in range, so 3e9 gives 2147483647.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::uint8_t kind_from_float(float value) {
  if (std::isnan(value)) return 0;
  // Clamping first keeps the cast within int: 1.7 gives 1, 2.9 gives 2, -4 gives 0, and 300 gives
  // 255, which then becomes 0.
  const auto whole = static_cast<int>(std::clamp(value, 0.0f, 255.0f));
  return whole == 1 || whole == 2 ? static_cast<std::uint8_t>(whole) : 0;
}

// Cuts a text to at most `limit` bytes without splitting a character.
void cut_text(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

void encode_presence_live(const PresenceLive& presence, WireWriter& out) {
  // decode_presence_live refuses a kind of 3 or more, so writing one would give bytes that can't
  // be read back.
  if (presence.kind >= presence_kind_count) fatal("always serializes");
  out.write_varint(presence.kind);
  for (float value : presence.values) out.write_f32(value);
  for (std::int32_t value : presence.ints) out.write_i32(value);
}

Bytes presence_live_to_bytes(const PresenceLive& presence) {
  // Reserves the longest record: 1 byte for the kind, 4 bytes for each of the 13 floats, and up to
  // 5 bytes for each of the 4 varint integers, which is 1 + 52 + 20 = 73.
  WireWriter out(1 + 4 * presence_value_count + 5 * presence_int_count);
  encode_presence_live(presence, out);
  return out.take();
}

Result<PresenceLive, DecodeError> decode_presence_live(ByteSpan bytes) {
  WireReader in(bytes);
  PresenceLive presence;
  // read_variant_index refuses a kind of 3 or more, so the narrowing cast never loses bits.
  presence.kind = static_cast<std::uint8_t>(in.read_variant_index(presence_kind_count));
  for (float& value : presence.values) value = in.read_f32();
  for (std::int32_t& value : presence.ints) value = in.read_i32();
  return finish_read(in, presence);
}

void encode_presence_state(const PresenceState& state, WireWriter& out) {
  out.write_string(state.screen);
  out.write_string(state.scene);
  out.write_varint(state.selection.size());
  for (const auto& entry : state.selection) out.write_string(entry);
  out.write_string(state.script);
  out.write_string(state.editing);
}

Bytes presence_state_to_bytes(const PresenceState& state) {
  WireWriter out;
  encode_presence_state(state, out);
  return out.take();
}

Result<PresenceState, DecodeError> decode_presence_state(ByteSpan bytes) {
  WireReader in(bytes);
  PresenceState state;
  state.screen = in.read_string();
  state.scene = in.read_string();
  state.selection = read_list<std::string>(in, [](WireReader& r) { return r.read_string(); });
  state.script = in.read_string();
  state.editing = in.read_string();
  return finish_read(in, std::move(state));
}

std::optional<PresenceLive> presence_live_from_floats(std::span<const float> floats) {
  // With at least 18 floats, every index read below (0 to 17) stays in range.
  if (floats.size() < presence_float_count) return std::nullopt;
  PresenceLive presence;
  presence.kind = kind_from_float(floats[0]);
  for (std::size_t i = 0; i < presence_value_count; ++i) {
    const float value = floats[1 + i];
    // NaN and infinities from the script become 0 here, although decoded bytes may still carry
    // NaN.
    presence.values[i] = std::isfinite(value) ? value : 0.0f;
  }
  for (std::size_t j = 0; j < presence_int_count; ++j) {
    // The integers follow the kind and the 13 values, at floats 14 to 17.
    presence.ints[j] = saturating_i32(floats[1 + presence_value_count + j]);
  }
  return presence;
}

std::array<float, presence_float_count> presence_live_to_floats(const PresenceLive& presence) {
  std::array<float, presence_float_count> floats{};
  // The layout is the one presence_live_from_floats reads: index 0 is the kind, 1..13 are the
  // values, and 14..17 are the integers.
  floats[0] = static_cast<float>(presence.kind);
  std::copy(presence.values.begin(), presence.values.end(), floats.begin() + 1);
  for (std::size_t j = 0; j < presence_int_count; ++j) {
    // For example, 16777217 comes out as 16777216.
    floats[1 + presence_value_count + j] = static_cast<float>(presence.ints[j]);
  }
  return floats;
}

PresenceState clamp_presence_state(PresenceState state) {
  cut_text(state.screen, max_screen_bytes);
  cut_text(state.scene, max_scene_bytes);
  // Entries past the 32nd are dropped before each remaining entry is cut.
  if (state.selection.size() > max_selection_entries) state.selection.resize(max_selection_entries);
  for (auto& entry : state.selection) cut_text(entry, max_selection_entry_bytes);
  cut_text(state.script, max_script_bytes);
  cut_text(state.editing, max_editing_bytes);
  return state;
}

}  // namespace velmora
