// lib0 primitives: integers at their limits, strings and "any" values.

#include <gtest/gtest.h>

#include "ycrdt/lib0.hpp"

namespace {

using namespace ycrdt;
using Bytes = std::vector<uint8_t>;

// Each value must read back from what write_var_uint wrote and leave no byte unread; 300, for one,
// takes two bytes, 0xac (44 with the continuation bit) then 0x02 (300 >> 7), and 2^53 - 1 is the
// largest value tried.
TEST(Lib0VarUint, RoundTripsAndRejectsBadInput) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, (1ull << 32), (1ull << 53) - 1}) {
    SCOPED_TRACE(v);
    Lib0Encoder e;
    write_var_uint(e, v);
    Lib0Decoder d{e.buf};
    EXPECT_EQ(read_var_uint(d).value(), v);
    EXPECT_EQ(remaining(d), 0u);
  }
  struct Case {
    const char* name;
    Bytes input;
    Error expected;
  };
  // Every byte of "unterminated" carries the continuation bit, so the input ends mid-number;
  // twelve such bytes are refused as an overflow, not as an early end, and so is a value whose
  // last byte sets bit 54.
  std::vector<Case> cases = {
      {"empty", {}, Error::UnexpectedEnd},
      {"unterminated", {0x80, 0x80}, Error::UnexpectedEnd},
      {"54 bits", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x20}, Error::IntegerOverflow},
      {"too many bytes", Bytes(12, 0x80), Error::IntegerOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lib0Decoder d{c.input};
    auto r = read_var_uint(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(Lib0VarInt, ReadsSignAndMagnitude) {
  struct Case {
    Bytes input;
    int64_t expected;
  };
  std::vector<Case> cases = {
      {{0x00}, 0}, {{0x05}, 5}, {{0x45}, -5}, {{0x80, 0x01}, 64}, {{0xc0, 0x01}, -64}};
  for (const auto& c : cases) {
    Lib0Decoder d{c.input};
    EXPECT_EQ(read_var_int(d).value(), c.expected);
  }
}

TEST(Lib0Any, KeepsValuesRawAndRefusesDeepOrTruncatedInput) {
  // {"a": [1, "x", true, null]} as lib0 writes it.
  Bytes value = {118, 1, 1, 'a', 117, 4, 125, 1, 119, 1, 'x', 120, 126};
  Lib0Decoder d{value};
  auto raw = read_any_raw(d);
  ASSERT_TRUE(raw);
  // The raw read returns the value's own bytes, so their size equals the whole input.
  EXPECT_EQ(raw->size(), value.size());
  // Every strict prefix, the empty one included, must fail.
  for (size_t cut = 0; cut < value.size(); ++cut) {
    Bytes part(value.begin(), value.begin() + cut);
    Lib0Decoder p{part};
    EXPECT_FALSE(read_any_raw(p)) << cut;
  }
  Bytes deep(10000, 117);  // arrays of one array, 10000 deep
  // Each pair 117, 1 opens an array of one element, as 117, 4 opens the four-element array above,
  // giving 5000 nested arrays, which must be refused with NestingTooDeep.
  for (size_t i = 1; i < deep.size(); i += 2) deep[i] = 1;
  Lib0Decoder dd{deep};
  auto r = read_any_raw(dd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NestingTooDeep);
}

TEST(Lib0String, RefusesInvalidUtf8) {
  struct Case {
    const char* name;
    std::string s;
    bool valid;
  };
  std::vector<Case> cases = {
      {"ascii", "abc", true},
      {"two bytes", "\xC3\xA9", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"truncated", "\xE4\xB8", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lib0Encoder e;
    write_var_string(e, c.s);
    Lib0Decoder d{e.buf};
    auto read = read_var_string(d);
    EXPECT_EQ(read.has_value(), c.valid);
    // error() is read only when the read did fail, so a case whose expected result is wrong is
    // reported once by the check above.
    if (!c.valid && !read) {
      EXPECT_EQ(read.error(), Error::InvalidUtf8);
    }
  }
}

}  // namespace
