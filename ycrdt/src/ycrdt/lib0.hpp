#pragma once
// lib0 binary primitives: variable-length integers, strings, byte arrays and "any" values.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ycrdt/error.hpp"

namespace ycrdt {

/// Appends lib0-encoded values to a growing byte buffer, or, counting only, adds up their sizes.
struct Lib0Encoder {
  std::vector<uint8_t> buf;
  bool count_only = false;  // writes add their sizes to `counted` and leave `buf` as it is
  uint64_t counted = 0;
};

/// An encoder that only counts what is written to it, making nothing.
inline Lib0Encoder size_counter() {
  return Lib0Encoder{{}, true, 0};
}

/// Appends one byte.
void write_u8(Lib0Encoder& e, uint8_t v);
/// Appends an unsigned LEB128 integer (lib0 varuint).
void write_var_uint(Lib0Encoder& e, uint64_t v);
/// Appends a varuint length followed by the bytes.
void write_var_bytes(Lib0Encoder& e, std::span<const uint8_t> bytes);
/// Appends a varuint byte length followed by the UTF-8 bytes (lib0 varstring).
void write_var_string(Lib0Encoder& e, std::string_view s);
/// Appends bytes as they are.
void write_raw(Lib0Encoder& e, std::string_view bytes);

/// Reads lib0-encoded values from a byte span; every read checks what is left first.
struct Lib0Decoder {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

/// Bytes not yet read.
inline size_t remaining(const Lib0Decoder& d) {
  return d.data.size() - d.pos;
}
/// Reads one byte; fails at the end of the input.
Result<uint8_t> read_u8(Lib0Decoder& d);
/// Reads a varuint of at most 53 bits, as JavaScript numbers hold.
Result<uint64_t> read_var_uint(Lib0Decoder& d);
/// Reads a lib0 signed varint (sign in bit 6 of the first byte).
Result<int64_t> read_var_int(Lib0Decoder& d);
/// Reads a varuint length and that many bytes, without copying.
Result<std::string_view> read_var_bytes(Lib0Decoder& d);
/// Reads a varstring and checks that it is valid UTF-8.
Result<std::string_view> read_var_string(Lib0Decoder& d);
/// Reads one lib0 "any" value and returns its encoded bytes unchanged.
Result<std::string_view> read_any_raw(Lib0Decoder& d);

}  // namespace ycrdt
