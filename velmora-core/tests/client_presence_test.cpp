// Live presence and editor status records: their bytes, the script's float form and the limits
// of the local status.

#include "client/presence.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/proto_bytes.hpp"

namespace velmora {
namespace {

using namespace testing;

// Non-finite inputs for the float tests below, where NaN and both infinities have to map to fixed
// results.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// A script float form of presence_float_count entries, all set to fill. The cases below put the
// kind at index 0, the thirteen values at 1 to 13 and the four integers at 14 to 17.
std::vector<float> eighteen(float fill = 0.0f) {
  return std::vector<float>(presence_float_count, fill);
}

// Compares floats by their bits, so -0.0 differs from 0.0 and a NaN matches itself, which == would
// not give.
std::uint32_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

// A record is the kind byte, then thirteen floats in 52 bytes, then the four integers at 1 to 5
// bytes each. Here -1 and 1 take one byte each and the two extremes five each, so 1 + 52 + 1 + 1 +
// 5 + 5 = 65.
TEST(PresenceLiveBytes, LayoutAndSizes) {
  struct Case {
    const char* name;
    PresenceLive presence;
    Bytes expected_tail;  // the bytes after the kind and the 52 float bytes
  };
  PresenceLive extremes;
  extremes.kind = 2;
  extremes.ints = {-1, 1, 2147483647, -2147483647 - 1};
  PresenceLive one;
  one.kind = 1;
  const Case cases[] = {
      {"all zero, kind 1", one, {0x00, 0x00, 0x00, 0x00}},
      {"integer extremes",
       extremes,
       {0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = presence_live_to_bytes(c.presence);
    ASSERT_EQ(bytes.size(), 1 + 52 + c.expected_tail.size());
    EXPECT_EQ(bytes[0], c.presence.kind);
    // Every value is left at zero in both cases, so the float block is all zero bytes.
    EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 53), Bytes(52, 0x00));
    EXPECT_EQ(Bytes(bytes.begin() + 53, bytes.end()), c.expected_tail);
    EXPECT_EQ(*decode_presence_live(bytes), c.presence);
  }
  EXPECT_EQ(presence_live_to_bytes(one).size(), 57u);
  EXPECT_EQ(presence_live_to_bytes(extremes).size(), 65u);
  // Every integer here takes five bytes, giving 1 + 52 + 20 = 73. The all-small record above gives
  // 1 + 52 + 4 = 57.
  PresenceLive longest;
  longest.ints = {-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647};
  EXPECT_EQ(presence_live_to_bytes(longest).size(), 73u);
}

TEST(PresenceLiveBytes, FloatsTravelBitForBit) {
  PresenceLive presence;
  presence.values = {1.5f,
                     -0.0f,
                     inf,
                     -inf,
                     nan,
                     std::numeric_limits<float>::denorm_min(),
                     std::numeric_limits<float>::max(),
                     3.0f};
  const Bytes bytes = presence_live_to_bytes(presence);
  // The first value, 1.5, appears as its IEEE 754 bits with the least significant byte first.
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.begin() + 5), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  auto decoded = decode_presence_live(bytes);
  ASSERT_TRUE(decoded);
  // Compared by bits, so the NaN, the negative zero and the smallest denormal must each come back
  // exactly.
  for (std::size_t i = 0; i < presence_value_count; ++i) {
    EXPECT_EQ(bits(decoded->values[i]), bits(presence.values[i])) << "value " << i;
  }
}

TEST(PresenceLiveBytes, BadInputIsRefused) {
  // Only the kind byte is changed, and a kind of 3 is refused as an invalid value instead of being
  // read as a record.
  Bytes kind_three = presence_live_to_bytes(PresenceLive{});
  kind_three[0] = 0x03;
  auto refused = decode_presence_live(kind_three);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DecodeErrorKind::InvalidValue);

  const Bytes whole = presence_live_to_bytes(PresenceLive{});
  // Forty bytes end inside the float block of a 57-byte record, so decoding runs out of input.
  auto cut = decode_presence_live(ByteSpan(whole).first(40));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, DecodeErrorKind::EndOfInput);
  expect_every_cut_ends_early(whole, decode_presence_live);

  // A byte after a whole record doesn't make decoding fail, because decoding stops at the record's
  // end.
  Bytes trailing = whole;
  trailing.push_back(0x42);
  EXPECT_TRUE(decode_presence_live(trailing));
}

TEST(PresenceLiveFloats, FromTheScriptForm) {
  struct Case {
    const char* name;
    std::vector<float> floats;
    std::uint8_t kind;
    std::array<std::int32_t, presence_int_count> ints;
  };
  auto with = [](std::initializer_list<std::pair<std::size_t, float>> set) {
    auto floats = eighteen();
    for (auto [at, value] : set) floats[at] = value;
    return floats;
  };
  // The kind is cut toward zero, and anything outside 0 to 2 becomes 0. Integers are cut toward
  // zero and saturate at the int32 limits, and NaN gives 0. 2147483520 is the largest float below
  // 2^31, so it converts exactly.
  const Case cases[] = {
      {"kind 1.9 cuts to 1", with({{0, 1.9f}}), 1, {}},
      {"kind 2.5 cuts to 2", with({{0, 2.5f}}), 2, {}},
      {"kind -1 gives 0", with({{0, -1.0f}}), 0, {}},
      {"kind 3 gives 0", with({{0, 3.0f}}), 0, {}},
      {"kind 257 clamps to 255, giving 0", with({{0, 257.0f}}), 0, {}},
      {"kind NaN gives 0", with({{0, nan}}), 0, {}},
      {"kind +inf gives 0", with({{0, inf}}), 0, {}},
      {"integers cut toward zero", with({{14, -7.9f}, {15, 7.9f}, {16, -0.5f}}), 0, {-7, 7, 0, 0}},
      {"integers saturate",
       with({{14, 3e9f}, {15, -3e9f}, {16, inf}, {17, -inf}}),
       0,
       {2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1}},
      {"integer NaN gives 0", with({{14, nan}, {15, 2147483520.0f}}), 0, {0, 2147483520, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto presence = presence_live_from_floats(c.floats);
    ASSERT_TRUE(presence);
    EXPECT_EQ(presence->kind, c.kind);
    EXPECT_EQ(presence->ints, c.ints);
  }
}

TEST(PresenceLiveFloats, ValuesAndLength) {
  // Fewer than presence_float_count floats give no record, and so does an empty input. A longer
  // input is accepted and its extra entries are ignored.
  EXPECT_FALSE(presence_live_from_floats(std::vector<float>(17, 1.0f)));
  EXPECT_FALSE(presence_live_from_floats({}));

  // Float i + 1 becomes value i. The infinities and NaN at floats 5 to 7 come out as +0.0 in
  // values 4 to 6. The -0.0 and the denormal at floats 8 and 9 keep their bits, and float 13 lands
  // in value 12.
  auto floats = eighteen();
  floats[0] = nan;
  floats[5] = inf;
  floats[6] = -inf;
  floats[7] = nan;
  floats[8] = -0.0f;
  floats[9] = std::numeric_limits<float>::denorm_min();
  floats[13] = -12.25f;
  floats.push_back(99.0f);  // the nineteenth is ignored
  auto presence = presence_live_from_floats(floats);
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->kind, 0);
  EXPECT_EQ(bits(presence->values[4]), bits(0.0f));
  EXPECT_EQ(bits(presence->values[5]), bits(0.0f));
  EXPECT_EQ(bits(presence->values[6]), bits(0.0f));
  EXPECT_EQ(bits(presence->values[7]), bits(-0.0f));
  EXPECT_EQ(bits(presence->values[8]), bits(std::numeric_limits<float>::denorm_min()));
  EXPECT_EQ(presence->values[12], -12.25f);
}

// The kind goes out as a float and each integer is rounded to the nearest float. 16777217 is 2^24
// + 1, which a float can't hold, so it becomes 16777216, and 2147483647 becomes 2^31.
TEST(PresenceLiveFloats, ToTheScriptForm) {
  PresenceLive presence;
  presence.kind = 2;
  presence.values[0] = 0.5f;
  presence.values[12] = -3.0f;
  presence.ints = {16777217, -5, 2147483647, 0};
  const auto floats = presence_live_to_floats(presence);
  ASSERT_EQ(floats.size(), presence_float_count);
  EXPECT_EQ(floats[0], 2.0f);
  EXPECT_EQ(floats[1], 0.5f);
  EXPECT_EQ(floats[13], -3.0f);
  EXPECT_EQ(floats[14], 16777216.0f);
  EXPECT_EQ(floats[15], -5.0f);
  EXPECT_EQ(floats[16], 2147483648.0f);
  auto back = presence_live_from_floats(floats);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, 2);
  EXPECT_EQ(back->ints[1], -5);
  EXPECT_EQ(back->ints[2], 2147483647);  // saturates on the way back
}

// The screen limit is 32 bytes, and a cut never splits a UTF-8 character. For example, 31 letters
// plus the two-byte é make 33 bytes, and cutting at 32 would leave half of é, so the whole
// character goes and 31 bytes remain.
TEST(PresenceStateLimits, CutsOnCharacterBoundaries) {
  const std::string two_byte = "\xC3\xA9";           // é
  const std::string four_byte = "\xF0\x9F\x98\x80";  // 😀
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"40 letters to 32", std::string(40, 'a'), 32, std::string(32, 'a')},
      {"31 letters and a two-byte character", std::string(31, 'a') + two_byte, 32,
       std::string(31, 'a')},
      {"30 letters and a two-byte character fit", std::string(30, 'a') + two_byte, 32,
       std::string(30, 'a') + two_byte},
      {"a four-byte character over the limit", std::string(29, 'a') + four_byte, 32,
       std::string(29, 'a')},
      {"exactly at the limit stays", std::string(32, 'a'), 32, std::string(32, 'a')},
      {"empty stays", "", 32, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresenceState state;
    state.screen = c.text;
    EXPECT_EQ(clamp_presence_state(state).screen, c.expected);
  }
}

// The limits shown are 32 bytes for screen, 512 each for scene and script, and 128 for editing.
// The selection keeps at most 32 entries of at most 160 bytes each, drops the entries past the
// 32nd and keeps empty entries.
TEST(PresenceStateLimits, EachFieldHasItsOwnLimit) {
  PresenceState state;
  state.screen = std::string(100, 's');
  state.scene = std::string(600, 'c');
  state.script = std::string(600, 'p');
  state.editing = std::string(200, 'e');
  for (int i = 0; i < 40; ++i) state.selection.push_back(std::string(i == 1 ? 200 : 3, 'x'));
  state.selection[2] = "";
  const PresenceState cut = clamp_presence_state(state);
  EXPECT_EQ(cut.screen.size(), 32u);
  EXPECT_EQ(cut.scene.size(), 512u);
  EXPECT_EQ(cut.script.size(), 512u);
  EXPECT_EQ(cut.editing.size(), 128u);
  ASSERT_EQ(cut.selection.size(), 32u);
  EXPECT_EQ(cut.selection[0], "xxx");
  EXPECT_EQ(cut.selection[1].size(), 160u);
  EXPECT_EQ(cut.selection[2], "");
}

TEST(PresenceStateBytes, LayoutAndLargestSize) {
  PresenceState state{"2d", "res://a.tscn", {"A", ""}, "", "x"};
  const Bytes expected = concat({{0x02},
                                 text_bytes("2d"),
                                 {0x0C},
                                 text_bytes("res://a.tscn"),
                                 {0x02, 0x01},
                                 text_bytes("A"),
                                 {0x00},
                                 {0x00},
                                 {0x01},
                                 text_bytes("x")});
  EXPECT_EQ(presence_state_to_bytes(state), expected);
  EXPECT_EQ(*decode_presence_state(expected), state);
  // The empty state is five zero bytes: four empty strings and a selection count of zero.
  EXPECT_EQ(presence_state_to_bytes(PresenceState{}), Bytes(5, 0x00));

  // Clamping this oversized state fills every field and the selection to its limit. The resulting
  // bytes must equal max_presence_state_bytes, the size of the fullest clamped record.
  PresenceState largest;
  largest.screen = std::string(1000, 'a');
  largest.scene = std::string(1000, 'b');
  largest.selection.assign(50, std::string(1000, 'c'));
  largest.script = std::string(1000, 'd');
  largest.editing = std::string(1000, 'e');
  const Bytes bytes = presence_state_to_bytes(clamp_presence_state(largest));
  EXPECT_EQ(bytes.size(), max_presence_state_bytes);
  EXPECT_EQ(*decode_presence_state(bytes), clamp_presence_state(largest));
}

TEST(PresenceStateBytes, BadInputIsRefusedAndNothingIsCut) {
  const PresenceState state{"s", "scene", {"a", "b"}, "script", "editing"};
  const Bytes whole = presence_state_to_bytes(state);
  expect_every_cut_ends_early(whole, decode_presence_state);

  Bytes bad_utf8 = whole;
  // 0xFF never appears in UTF-8, and byte 1 is the single byte of screen after its length byte.
  bad_utf8[1] = 0xFF;  // inside "s"
  auto refused = decode_presence_state(bad_utf8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DecodeErrorKind::BadUtf8);

  // Only clamp_presence_state applies the limits. A 100-byte screen, well over its 32-byte limit,
  // is encoded and decoded unchanged.
  PresenceState long_one;
  long_one.screen = std::string(100, 'z');
  auto received = decode_presence_state(presence_state_to_bytes(long_one));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->screen.size(), 100u);  // received records are taken as they are
}

}  // namespace
}  // namespace velmora
