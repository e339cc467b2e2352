#pragma once
// The compact binary encoding: a bounded reader over a byte span and a growable writer.
//
// Integers are unsigned LEB128 varints (i32 zigzag-mapped first), f32 is 4 little-endian bytes,
// bool and option tags are one byte 0 or 1, Strings and byte strings carry their length as a
// varint, fixed-size arrays are raw bytes. The reader keeps the first error it meets; every read
// after it does nothing and returns a zero value, so a record decoder reads all its fields and
// then asks `error()` once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/decode_error.hpp"

namespace velmora {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

/// Most bytes a byte string or list may reserve up front, whatever count the input claims.
inline constexpr std::size_t max_reserve_bytes = 1024 * 1024;

/// The zigzag mapping of an i32 to a u32: 0, -1, 1, -2 become 0, 1, 2, 3.
constexpr std::uint32_t zigzag(std::int32_t value) {
  return (static_cast<std::uint32_t>(value) << 1) ^ (value < 0 ? 0xFFFFFFFFu : 0u);
}

/// Reads values from the front of a byte span; never reads past its end.
class WireReader {
 public:
  explicit WireReader(ByteSpan input) : input_(input) {}

  /// One raw byte; end of input when none is left.
  std::uint8_t read_byte();
  /// A u16 varint of at most 3 bytes, the last holding at most 2 bits.
  std::uint16_t read_u16();
  /// A u32 varint of at most 5 bytes, the last holding at most 4 bits.
  std::uint32_t read_u32();
  /// A u64 varint of at most 10 bytes, the last holding at most 1 bit.
  std::uint64_t read_u64();
  /// A zigzag-mapped i32 varint.
  std::int32_t read_i32();
  /// An IEEE 754 single in 4 little-endian bytes.
  float read_f32();
  /// One byte 0 or 1; any other byte is bad bool.
  bool read_bool();
  /// An optional value's leading byte: true when a value follows; other than 0 or 1 is bad option.
  bool read_option_tag();
  /// A length or element count (a u64 varint).
  std::uint64_t read_count();
  /// A length-prefixed UTF-8 String; a length beyond the input is end of input.
  std::string read_string();
  /// A length-prefixed byte string, copied in one block after its length is checked.
  Bytes read_bytes();
  /// read_bytes into `out`, reusing its memory.
  void read_bytes_into(Bytes& out);
  /// A variant index below `variant_count`; a larger one is invalid value.
  std::uint32_t read_variant_index(std::uint32_t variant_count);
  /// Exactly `out.size()` raw bytes.
  void read_raw(std::span<std::uint8_t> out);

  /// A fixed-size byte array of N raw bytes.
  template <std::size_t N>
  std::array<std::uint8_t, N> read_array() {
    std::array<std::uint8_t, N> out{};
    read_raw(out);
    return out;
  }

  /// Bytes not yet read.
  std::size_t remaining() const { return input_.size() - pos_; }
  /// Bytes read so far.
  std::size_t position() const { return pos_; }
  /// True while no read has failed.
  bool ok() const { return !error_.has_value(); }
  /// The first failure, if any.
  const std::optional<DecodeError>& error() const { return error_; }
  /// Records a failure unless an earlier one is already kept.
  void fail(DecodeErrorKind kind);

 private:
  std::uint64_t read_varint(int max_bytes, std::uint8_t max_last_byte);
  ByteSpan peek_counted();

  ByteSpan input_;
  std::size_t pos_ = 0;
  std::optional<DecodeError> error_;
};

/// Appends values to a fresh growable buffer; writing cannot fail.
class WireWriter {
 public:
  WireWriter() = default;
  /// Starts with room for `expected_bytes`, so a measured value is written without regrowing.
  explicit WireWriter(std::size_t expected_bytes) { out_.reserve(expected_bytes); }
  /// Writes into `reuse`'s memory (emptied first), with room for `expected_bytes`.
  WireWriter(Bytes reuse, std::size_t expected_bytes) : out_(std::move(reuse)) {
    out_.clear();
    out_.reserve(expected_bytes);
  }

  /// One raw byte.
  void write_byte(std::uint8_t value) { out_.push_back(value); }
  /// An unsigned LEB128 varint (u16, u32, u64, lengths, counts, variant indexes).
  void write_varint(std::uint64_t value);
  /// A zigzag-mapped i32 varint.
  void write_i32(std::int32_t value);
  /// An IEEE 754 single in 4 little-endian bytes.
  void write_f32(float value);
  /// One byte 0 or 1.
  void write_bool(bool value) { out_.push_back(value ? 1 : 0); }
  /// A String: its byte length, then its bytes.
  void write_string(std::string_view value);
  /// A byte string: its byte count, then its bytes.
  void write_bytes(ByteSpan value);
  /// Raw bytes with no length (fixed-size arrays).
  void write_raw(ByteSpan value);

  /// The bytes written so far, leaving the writer empty.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

/// Counts the bytes that the same calls on a `WireWriter` would write.
class WireSizer {
 public:
  void write_byte(std::uint8_t) { size_ += 1; }
  void write_varint(std::uint64_t value) { size_ += varint_size(value); }
  void write_i32(std::int32_t value) { size_ += varint_size(zigzag(value)); }
  void write_f32(float) { size_ += 4; }
  void write_bool(bool) { size_ += 1; }
  void write_string(std::string_view value) { size_ += varint_size(value.size()) + value.size(); }
  void write_bytes(ByteSpan value) { size_ += varint_size(value.size()) + value.size(); }
  void write_raw(ByteSpan value) { size_ += value.size(); }

  /// Bytes counted so far.
  std::size_t size() const { return size_; }
  /// Bytes of the varint form of `value` (1 to 10).
  static std::size_t varint_size(std::uint64_t value);

 private:
  std::size_t size_ = 0;
};

/// A count-prefixed list whose elements `read_element(reader)` returns in order. Reserves room
/// for at most 1 MiB of elements, and none when the count exceeds the bytes left; stops at the
/// first failing element. Every element must take at least one byte, so the loop ends with the
/// input whatever count it claims.
template <class T, class ReadElement>
std::vector<T> read_list(WireReader& reader, ReadElement read_element) {
  std::vector<T> out;
  std::uint64_t count = reader.read_count();
  if (!reader.ok()) return out;
  if (count <= reader.remaining()) {
    std::uint64_t fits = max_reserve_bytes / sizeof(T);
    out.reserve(static_cast<std::size_t>(count < fits ? count : fits));
  }
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) out.push_back(read_element(reader));
  return out;
}

/// The result of a finished read: the value, or the reader's first error.
template <class T>
Result<T, DecodeError> finish_read(const WireReader& reader, T value) {
  if (!reader.ok()) return unexpected(*reader.error());
  return Result<T, DecodeError>(std::move(value));
}

}  // namespace velmora
