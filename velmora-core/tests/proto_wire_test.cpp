/*
 * Pins the byte format that WireReader and WireWriter share: LEB128-style varints with limits per
 * width, zigzag signed integers, little-endian floats, strict bools and option tags,
 * length-prefixed UTF-8 strings and byte strings, counted lists and raw fixed arrays. Most tests
 * are tables of input bytes paired with either a value or the DecodeErrorKind the reader must
 * record. A failed reader keeps its first error and returns zero values afterwards, so each case
 * reads once and then checks ok() or error(). Several cases give counts far beyond the input, to
 * show they are refused before any allocation.
 */
#include "proto/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using Kind = DecodeErrorKind;

// One varint table row; expected is checked only when error is empty.
struct VarintCase {
  const char* name;
  Bytes input;
  int width;  // 16, 32 or 64
  std::uint64_t expected;
  std::optional<Kind> error;
};

// Widens each read to 64 bits so one table covers all three widths; any width other than 16 or 32
// reads a u64.
std::uint64_t read_width(WireReader& reader, int width) {
  if (width == 16) return reader.read_u16();
  if (width == 32) return reader.read_u32();
  return reader.read_u64();
}

// Reading accepts overlong forms such as 0x80 0x00 for zero, but stops at the width's byte count
// and bit count. A u16 has at most three bytes and the third may carry only two bits, so 0xFF 0xFF
// 0x03 is 65535 and 0x04 overflows. A u32 allows five bytes with a last byte up to 0x0F; a u64
// allows ten with a last byte up to 0x01.
TEST(WireVarint, ReadsWithinWidthLimits) {
  const Bytes nine_ff(9, 0xFF);
  // Appends a final byte to a copy, to build the ten-byte u64 cases; nine 0x80 bytes then 0x01 put
  // a single bit at position 63.
  auto with = [](Bytes b, std::uint8_t last) {
    b.push_back(last);
    return b;
  };
  const VarintCase cases[] = {
      {"u16 zero", {0x00}, 16, 0, {}},
      {"u16 300", {0xAC, 0x02}, 16, 300, {}},
      {"u16 max", {0xFF, 0xFF, 0x03}, 16, 65535, {}},
      {"u16 one past max", {0xFF, 0xFF, 0x04}, 16, 0, Kind::BadVarint},
      {"u16 fourth byte", {0x80, 0x80, 0x80, 0x00}, 16, 0, Kind::BadVarint},
      {"u16 overlong zero", {0x80, 0x00}, 16, 0, {}},
      {"u16 overlong three bytes", {0x80, 0x80, 0x00}, 16, 0, {}},
      {"u16 cut", {0x80, 0x80}, 16, 0, Kind::EndOfInput},
      {"u16 empty", {}, 16, 0, Kind::EndOfInput},
      {"u32 max", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, 4294967295u, {}},
      {"u32 one past max", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 32, 0, Kind::BadVarint},
      {"u32 sixth byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, 0, Kind::BadVarint},
      {"u32 cut", {0x80, 0x80}, 32, 0, Kind::EndOfInput},
      {"u64 max", with(nine_ff, 0x01), 64, UINT64_MAX, {}},
      {"u64 one past max", with(nine_ff, 0x02), 64, 0, Kind::BadVarint},
      {"u64 eleventh byte", with(nine_ff, 0x81), 64, 0, Kind::BadVarint},
      {"u64 cut", {0x80, 0x80}, 64, 0, Kind::EndOfInput},
      {"u64 2^63", with(Bytes(9, 0x80), 0x01), 64, std::uint64_t{1} << 63, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader reader(c.input);
    std::uint64_t value = read_width(reader, c.width);
    if (c.error) {
      ASSERT_FALSE(reader.ok());
      EXPECT_EQ(reader.error()->kind, *c.error);
    } else {
      ASSERT_TRUE(reader.ok()) << describe(*reader.error());
      EXPECT_EQ(value, c.expected);
      // Nothing left over shows the reader consumed exactly the varint's bytes, overlong ones
      // included.
      EXPECT_EQ(reader.remaining(), 0u);
    }
  }
}

// Writing always uses the fewest bytes. 128 needs two bytes, 0x80 0x01, because one byte holds
// only seven bits. 300 = 2*128 + 0x2C gives 0xAC 0x02.
TEST(WireVarint, WritesShortestForm) {
  const struct {
    std::uint64_t value;
    Bytes expected;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {65535, {0xFF, 0xFF, 0x03}},
      {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    WireWriter writer;
    writer.write_varint(c.value);
    EXPECT_EQ(writer.take(), c.expected);
  }
}

// read_variant_index(4) reads a u32 varint and then requires it to be below 4. Width overflow is
// BadVarint, while a well-formed but unknown index is InvalidValue.
TEST(WireVarint, VariantIndexMayBeOverlongButNotOutOfRange) {
  const struct {
    const char* name;
    Bytes input;
    std::uint32_t expected;
    std::optional<Kind> error;
  } cases[] = {
      {"plain", {0x01}, 1, {}},
      {"overlong", {0x81, 0x00}, 1, {}},
      {"unknown index", {0x04}, 0, Kind::InvalidValue},
      {"2^32", {0x80, 0x80, 0x80, 0x80, 0x10}, 0, Kind::BadVarint},
      {"empty", {}, 0, Kind::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader reader(c.input);
    std::uint32_t index = reader.read_variant_index(4);
    if (c.error) {
      ASSERT_FALSE(reader.ok());
      EXPECT_EQ(reader.error()->kind, *c.error);
    } else {
      ASSERT_TRUE(reader.ok());
      EXPECT_EQ(index, c.expected);
    }
  }
}

// Zigzag maps n to 2n and -n to 2n-1, so small values of either sign stay one byte. The int32
// extremes become 0xFFFFFFFE and 0xFFFFFFFF, five bytes each.
TEST(WireZigzag, MapsSignedValuesBothWays) {
  const struct {
    std::int32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {-1, {0x01}},
      {1, {0x02}},
      {-2, {0x03}},
      {2147483647, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {-2147483647 - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    WireWriter writer;
    writer.write_i32(c.value);
    EXPECT_EQ(writer.take(), c.bytes);
    WireReader reader(c.bytes);
    EXPECT_EQ(reader.read_i32(), c.value);
    EXPECT_TRUE(reader.ok());
  }
}

// A float is its IEEE-754 bit pattern, low byte first, with no varint; 1.0f is 0x3F800000.
TEST(WireFloat, IsFourLittleEndianBytes) {
  const struct {
    float value;
    Bytes bytes;
  } cases[] = {
      {1.0f, {0x00, 0x00, 0x80, 0x3F}},
      {-2.5f, {0x00, 0x00, 0x20, 0xC0}},
      {0.0f, {0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    WireWriter writer;
    writer.write_f32(c.value);
    EXPECT_EQ(writer.take(), c.bytes);
    WireReader reader(c.bytes);
    EXPECT_EQ(reader.read_f32(), c.value);
  }
  // NaN is checked with isnan because it never compares equal to itself.
  Bytes nan_bytes{0x00, 0x00, 0xC0, 0x7F};
  WireReader nan_reader(nan_bytes);
  EXPECT_TRUE(std::isnan(nan_reader.read_f32()));
  // Three bytes are one short of a float.
  Bytes short_bytes{0x00, 0x00, 0x80};
  WireReader short_reader(short_bytes);
  short_reader.read_f32();
  EXPECT_EQ(short_reader.error(), DecodeError{Kind::EndOfInput});
}

// Any byte other than 0 or 1 fails, with BadBool for a bool and BadOption for an option tag.
TEST(WireBoolAndOption, AcceptOnlyZeroOrOne) {
  const struct {
    const char* name;
    Bytes input;
    bool option;
    bool expected;
    std::optional<Kind> error;
  } cases[] = {
      {"bool false", {0x00}, false, false, {}},
      {"bool true", {0x01}, false, true, {}},
      {"bool 2", {0x02}, false, false, Kind::BadBool},
      {"bool empty", {}, false, false, Kind::EndOfInput},
      {"option absent", {0x00}, true, false, {}},
      {"option present", {0x01}, true, true, {}},
      {"option 2", {0x02}, true, false, Kind::BadOption},
      {"option FF", {0xFF}, true, false, Kind::BadOption},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader reader(c.input);
    bool value = c.option ? reader.read_option_tag() : reader.read_bool();
    if (c.error) {
      EXPECT_EQ(reader.error(), DecodeError{*c.error});
    } else {
      EXPECT_TRUE(reader.ok());
      EXPECT_EQ(value, c.expected);
    }
  }
}

// Prefixes text with a one-byte length. That byte is a valid one-byte varint only for text under
// 128 bytes: a byte of 128 or more reads as a continuation, and lengths over 255 wrap in the cast.
Bytes with_length(std::string_view text) {
  Bytes out(text.size() + 1);
  out[0] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

// The length varint is read and checked against the remaining input before the bytes are checked
// as UTF-8, so a huge length with one byte left is EndOfInput rather than BadUtf8. Overlong
// encodings, surrogates, code points past U+10FFFF and a sequence cut short by the length are all
// BadUtf8.
TEST(WireString, ChecksLengthThenUtf8) {
  const struct {
    const char* name;
    Bytes input;
    std::string expected;
    std::optional<Kind> error;
  } cases[] = {
      {"abc", {0x03, 0x61, 0x62, 0x63}, "abc", {}},
      {"empty", {0x00}, "", {}},
      {"two-byte letter", {0x02, 0xC3, 0xA5}, "\xC3\xA5", {}},
      {"four-byte emoji", {0x04, 0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80", {}},
      {"length past end", {0x05, 0x61, 0x62, 0x63}, "", Kind::EndOfInput},
      {"bad continuation", {0x02, 0xC3, 0x28}, "", Kind::BadUtf8},
      {"overlong slash", {0x02, 0xC0, 0xAF}, "", Kind::BadUtf8},
      {"surrogate", {0x03, 0xED, 0xA0, 0x80}, "", Kind::BadUtf8},
      {"past U+10FFFF", {0x04, 0xF4, 0x90, 0x80, 0x80}, "", Kind::BadUtf8},
      {"cut sequence", {0x01, 0xE2}, "", Kind::BadUtf8},
      {"length cut", {0x80}, "", Kind::EndOfInput},
      {"long ascii then bad byte", with_length("abcdefghij\xFF"), "", Kind::BadUtf8},
      {"long ascii then letter",
       with_length("abcdefghijklmnop\xC3\xA5q"),
       "abcdefghijklmnop\xC3\xA5q",
       {}},
      {"bad byte inside ascii word",
       with_length("abc\x80"
                   "efghijkl"),
       "", Kind::BadUtf8},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x61}, "", Kind::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader reader(c.input);
    std::string value = reader.read_string();
    if (c.error) {
      EXPECT_EQ(reader.error(), DecodeError{*c.error});
    } else {
      ASSERT_TRUE(reader.ok());
      EXPECT_EQ(value, c.expected);
      // A valid string must encode back to the very same bytes, length prefix included.
      WireWriter writer;
      writer.write_string(value);
      EXPECT_EQ(writer.take(), c.input);
    }
  }
}

// The reader must see that 4,000,000,000 bytes can't fit in the 15 bytes left and fail before
// allocating; a capacity of zero shows no reserve was made.
TEST(WireBytes, FalseCountFailsWithoutReserving) {
  // A count of 4,000,000,000 in a 20-byte input.
  Bytes input{0x80, 0xD0, 0xAC, 0xF3, 0x0E};
  input.resize(20, 0xAA);
  WireReader reader(input);
  Bytes value = reader.read_bytes();
  EXPECT_EQ(reader.error(), DecodeError{Kind::EndOfInput});
  EXPECT_EQ(value.capacity(), 0u);
}

TEST(WireBytes, RoundTripsWithCountPrefix) {
  Bytes data{1, 2, 3, 0, 255};
  WireWriter writer;
  writer.write_bytes(data);
  // The count prefix is a varint, here the single byte 5.
  Bytes encoded = writer.take();
  EXPECT_EQ(encoded, (Bytes{5, 1, 2, 3, 0, 255}));
  WireReader reader(encoded);
  EXPECT_EQ(reader.read_bytes(), data);
  EXPECT_TRUE(reader.ok());
}

// read_list reads a count, then calls the element reader that many times and stops at the first
// failing element. In the three-value row, zigzag turns 0x01, 0x02, 0x03 into -1, 1, -2. In the
// bad-element row, the second element's fifth byte 0x10 overflows an i32.
TEST(WireList, ReadsElementsInOrderAndStopsAtFirstError) {
  const auto read_i32 = [](WireReader& r) { return r.read_i32(); };
  const struct {
    const char* name;
    Bytes input;
    std::vector<std::int32_t> expected;
    std::optional<Kind> error;
  } cases[] = {
      {"empty list", {0x00}, {}, {}},
      {"three values", {0x03, 0x01, 0x02, 0x03}, {-1, 1, -2}, {}},
      {"count past input", {0x05, 0x01, 0x02}, {}, Kind::EndOfInput},
      {"bad element", {0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x02}, {}, Kind::BadVarint},
      {"count 2^63",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00},
       {},
       Kind::EndOfInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireReader reader(c.input);
    auto values = read_list<std::int32_t>(reader, read_i32);
    if (c.error) {
      EXPECT_EQ(reader.error(), DecodeError{*c.error});
      // Whatever count is claimed, at most max_reserve_bytes may have been reserved before the
      // failure, even for a count of 2^63.
      EXPECT_LE(values.capacity() * sizeof(std::int32_t), max_reserve_bytes);
    } else {
      ASSERT_TRUE(reader.ok());
      EXPECT_EQ(values, c.expected);
    }
  }
}

// Fixed arrays carry no length prefix: 32 bytes in, 32 bytes out. Bytes counting from 1 make any
// prefix byte show up as a wrong first byte.
TEST(WireArray, IsRawBytesWithoutLength) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  WireWriter writer;
  writer.write_raw(key);
  Bytes encoded = writer.take();
  ASSERT_EQ(encoded.size(), 32u);
  EXPECT_EQ(encoded[0], 1);
  WireReader reader(encoded);
  EXPECT_EQ(reader.read_array<32>(), key);
  // Thirty-one bytes can't fill a 32-byte array.
  WireReader short_reader(ByteSpan(encoded).first(31));
  short_reader.read_array<32>();
  EXPECT_EQ(short_reader.error(), DecodeError{Kind::EndOfInput});
}

// After the bad bool nothing more is read, though 0x05 would otherwise be a valid u16. Later reads
// return zero values, and the first error is not replaced.
TEST(WireReader, KeepsFirstErrorAndStopsReading) {
  Bytes input{0x02, 0x05, 0x01};
  WireReader reader(input);
  reader.read_bool();  // bad bool
  EXPECT_EQ(reader.read_u16(), 0);
  EXPECT_EQ(reader.read_string(), "");
  EXPECT_EQ(reader.error(), DecodeError{Kind::BadBool});
}

// Three kinds have exact texts; the rest only need to be non-empty, and BadVarint must differ from
// BadOption.
TEST(DecodeError, HasFixedTexts) {
  EXPECT_EQ(describe({Kind::EndOfInput}), "Hit the end of buffer, expected more data");
  EXPECT_EQ(describe({Kind::BadBool}), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(describe({Kind::BadUtf8}), "Tried to parse invalid utf-8");
  for (Kind kind : {Kind::BadVarint, Kind::BadOption, Kind::InvalidValue}) {
    EXPECT_FALSE(describe({kind}).empty());
  }
  EXPECT_NE(describe({Kind::BadVarint}), describe({Kind::BadOption}));
}

}  // namespace
}  // namespace velmora
