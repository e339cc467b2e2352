#include "proto/wire.hpp"

#include <bit>
#include <cstring>

#include "base/utf8.hpp"

namespace velmora {

void WireReader::fail(DecodeErrorKind kind) {
  if (!error_) error_ = DecodeError{kind};
}

std::uint8_t WireReader::read_byte() {
  if (!ok()) return 0;
  if (remaining() == 0) {
    fail(DecodeErrorKind::EndOfInput);
    return 0;
  }
  return input_[pos_++];
}

// Reads up to `max_bytes` groups of seven bits; the last allowed byte may hold only the bits
// that still fit the type, so a value never wraps and a varint never runs on.
std::uint64_t WireReader::read_varint(int max_bytes, std::uint8_t max_last_byte) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    std::uint8_t byte = read_byte();
    if (!ok()) return 0;
    if (i == max_bytes - 1 && byte > max_last_byte) {
      fail(DecodeErrorKind::BadVarint);
      return 0;
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  fail(DecodeErrorKind::BadVarint);  // unreachable: the last byte's top bit is caught above
  return 0;
}

std::uint16_t WireReader::read_u16() {
  return static_cast<std::uint16_t>(read_varint(3, 0x03));
}
std::uint32_t WireReader::read_u32() {
  return static_cast<std::uint32_t>(read_varint(5, 0x0F));
}
std::uint64_t WireReader::read_u64() {
  return read_varint(10, 0x01);
}
std::uint64_t WireReader::read_count() {
  return read_u64();
}

std::int32_t WireReader::read_i32() {
  std::uint32_t zigzag = read_u32();
  return static_cast<std::int32_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
}

float WireReader::read_f32() {
  std::array<std::uint8_t, 4> raw = read_array<4>();
  std::uint32_t bits =
      static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
      static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
  return std::bit_cast<float>(bits);
}

bool WireReader::read_bool() {
  std::uint8_t byte = read_byte();
  if (byte > 1) fail(DecodeErrorKind::BadBool);
  return byte == 1;
}

bool WireReader::read_option_tag() {
  std::uint8_t byte = read_byte();
  if (byte > 1) fail(DecodeErrorKind::BadOption);
  return byte == 1;
}

void WireReader::read_raw(std::span<std::uint8_t> out) {
  if (!ok()) return;
  if (remaining() < out.size()) {
    fail(DecodeErrorKind::EndOfInput);
    return;
  }
  if (!out.empty()) std::memcpy(out.data(), input_.data() + pos_, out.size());
  pos_ += out.size();
}

// Reads a length prefix and gives the bytes it counts, not yet consumed; a length beyond the
// input is end of input, and the span is empty after any failure.
ByteSpan WireReader::peek_counted() {
  std::uint64_t length = read_count();
  if (!ok()) return {};
  if (length > remaining()) {
    fail(DecodeErrorKind::EndOfInput);
    return {};
  }
  return input_.subspan(pos_, static_cast<std::size_t>(length));
}

std::string WireReader::read_string() {
  ByteSpan bytes = peek_counted();
  if (!ok()) return {};
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    fail(DecodeErrorKind::BadUtf8);
    return {};
  }
  pos_ += bytes.size();
  return std::string(bytes.begin(), bytes.end());
}

// The count is checked against the input before anything is allocated, so the copy is always
// backed by bytes that are really there and a false count reserves nothing.
Bytes WireReader::read_bytes() {
  ByteSpan bytes = peek_counted();
  pos_ += bytes.size();
  return Bytes(bytes.begin(), bytes.end());
}

void WireReader::read_bytes_into(Bytes& out) {
  ByteSpan bytes = peek_counted();
  pos_ += bytes.size();
  out.assign(bytes.begin(), bytes.end());
}

std::uint32_t WireReader::read_variant_index(std::uint32_t variant_count) {
  std::uint32_t index = read_u32();
  if (!ok()) return 0;
  if (index >= variant_count) {
    fail(DecodeErrorKind::InvalidValue);
    return 0;
  }
  return index;
}

void WireWriter::write_varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void WireWriter::write_i32(std::int32_t value) {
  write_varint(zigzag(value));
}

std::size_t WireSizer::varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

void WireWriter::write_f32(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8)
    out_.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void WireWriter::write_string(std::string_view value) {
  write_varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void WireWriter::write_bytes(ByteSpan value) {
  write_varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void WireWriter::write_raw(ByteSpan value) {
  out_.insert(out_.end(), value.begin(), value.end());
}

}  // namespace velmora
