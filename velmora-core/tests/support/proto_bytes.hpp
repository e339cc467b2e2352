#pragma once
// Byte-building and cut-input helpers shared by the protocol codec tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "proto/decode_error.hpp"
#include "proto/wire.hpp"

namespace velmora::testing {

/// The bytes of a text, without a length prefix.
inline Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

/// The parts one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

/// Expects `decode` to fail with EndOfInput on every proper prefix of `bytes`.
template <class Decode>
void expect_every_cut_ends_early(const Bytes& bytes, Decode decode) {
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto partial = decode(ByteSpan(bytes).first(cut));
    ASSERT_FALSE(partial) << "cut at " << cut;
    EXPECT_EQ(partial.error().kind, DecodeErrorKind::EndOfInput) << "cut at " << cut;
  }
}

}  // namespace velmora::testing
