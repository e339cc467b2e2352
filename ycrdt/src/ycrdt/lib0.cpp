/*
 * Encodes and decodes lib0 binary values: writers append to a Lib0Encoder's buffer, or, when it
 * only counts, add the same byte counts to `counted`, so one encode path can measure its output
 * without building it. Readers take a Lib0Decoder (a span and a cursor), check the bytes left
 * before moving `pos`, and report failures through `Result`. Byte and string reads return views
 * into the input, so that input must outlive them. An "any" value is not decoded: it is walked to
 * find its end, and its encoded bytes are returned as they are.
 */
#include "ycrdt/lib0.hpp"

#include "base/utf8.hpp"

namespace ycrdt {
namespace {

// lib0's "any" values nest arrays and objects; deeper input is refused so that reading it
// cannot exhaust the stack.
constexpr int max_any_depth = 256;

// The view runs from `from` to the current cursor, so it must be taken after the read has moved
// `pos`.
std::string_view view_of(const Lib0Decoder& d, size_t from) {
  return {reinterpret_cast<const char*>(d.data.data()) + from, d.pos - from};
}

// Reads 7-bit groups into `value` from bit `shift` on, up to a byte without the continuation
// bit; a value past 53 bits (the largest integer JavaScript holds exactly) is refused.
Result<uint64_t> read_var_groups(Lib0Decoder& d, uint64_t value, int shift) {
  for (;; shift += 7) {
    if (d.pos >= d.data.size()) return velmora::unexpected(Error::UnexpectedEnd);
    uint8_t byte = d.data[d.pos++];
    // At `shift` 49 only the low 4 bits of a group fit under 53 bits, so 0x0f is taken and 0x10 is
    // refused.
    if (shift + 7 > 53 && ((byte & 0x7f) >> (53 - shift)) != 0) {
      return velmora::unexpected(Error::IntegerOverflow);
    }
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
    // A group that already reaches bit 53 may not be followed by another, so the continuation is
    // refused before the next byte is read.
    if (shift + 7 >= 53) return velmora::unexpected(Error::IntegerOverflow);
  }
}

Result<void> skip_bytes(Lib0Decoder& d, uint64_t n) {
  // Comparing with the bytes left rather than adding `n` to `pos` keeps a huge `n` from wrapping
  // the cursor.
  if (n > remaining(d)) return velmora::unexpected(Error::UnexpectedEnd);
  d.pos += n;
  return {};
}

Result<void> skip_any(Lib0Decoder& d, int depth) {
  // `depth` is 0 for the top value and grows by one per enclosing object or array.
  if (depth > max_any_depth) return velmora::unexpected(Error::NestingTooDeep);
  auto tag = read_u8(d);
  if (!tag) return velmora::unexpected(tag.error());
  switch (*tag) {
    case 127:  // undefined
    case 126:  // null
    case 121:  // false
    case 120:  // true
      return {};
    case 125: {  // integer
      // The integer is read only to check it and to move past it; its value is dropped.
      auto v = read_var_int(d);
      if (!v) return velmora::unexpected(v.error());
      return {};
    }
    case 124:
      return skip_bytes(d, 4);  // float32
    case 123:
      return skip_bytes(d, 8);  // float64
    case 122:
      return skip_bytes(d, 8);  // bigint64
    case 119: {                 // string
      // Strings are checked as UTF-8 even while being skipped.
      auto s = read_var_string(d);
      if (!s) return velmora::unexpected(s.error());
      return {};
    }
    case 116: {  // Uint8Array
      auto b = read_var_bytes(d);
      if (!b) return velmora::unexpected(b.error());
      return {};
    }
    case 118: {  // object: key string, value
      auto n = read_var_uint(d);
      if (!n) return velmora::unexpected(n.error());
      // The count comes from the input, but each round consumes at least one byte or fails at the
      // end, so a huge count stops early.
      for (uint64_t i = 0; i < *n; ++i) {
        auto key = read_var_string(d);
        if (!key) return velmora::unexpected(key.error());
        auto v = skip_any(d, depth + 1);
        if (!v) return v;
      }
      return {};
    }
    case 117: {  // array
      auto n = read_var_uint(d);
      if (!n) return velmora::unexpected(n.error());
      for (uint64_t i = 0; i < *n; ++i) {
        auto v = skip_any(d, depth + 1);
        if (!v) return v;
      }
      return {};
    }
    default:
      // The length of an unknown value can't be found, so reading stops here.
      return velmora::unexpected(Error::UnknownContent);
  }
}

}  // namespace

void write_u8(Lib0Encoder& e, uint8_t v) {
  if (e.count_only) {
    ++e.counted;
    return;
  }
  e.buf.push_back(v);
}

void write_var_uint(Lib0Encoder& e, uint64_t v) {
  if (e.count_only) {
    // One byte, plus one for each further 7-bit group: 300 counts 2.
    for (++e.counted; v > 0x7f; v >>= 7) ++e.counted;
    return;
  }
  while (v > 0x7f) {
    // Low groups come first, with the continuation bit on all but the last: 300 is written as 0xAC
    // 0x02.
    e.buf.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  e.buf.push_back(static_cast<uint8_t>(v));
}

void write_var_bytes(Lib0Encoder& e, std::span<const uint8_t> bytes) {
  write_var_uint(e, bytes.size());
  if (e.count_only) {
    e.counted += bytes.size();
    return;
  }
  e.buf.insert(e.buf.end(), bytes.begin(), bytes.end());
}

void write_var_string(Lib0Encoder& e, std::string_view s) {
  write_var_uint(e, s.size());
  write_raw(e, s);
}

void write_raw(Lib0Encoder& e, std::string_view bytes) {
  if (e.count_only) {
    e.counted += bytes.size();
    return;
  }
  // As bytes, so that the copy is one block move rather than a conversion of each character.
  const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
  e.buf.insert(e.buf.end(), first, first + bytes.size());
}

Result<uint8_t> read_u8(Lib0Decoder& d) {
  if (d.pos >= d.data.size()) return velmora::unexpected(Error::UnexpectedEnd);
  return d.data[d.pos++];
}

Result<uint64_t> read_var_uint(Lib0Decoder& d) {
  return read_var_groups(d, 0, 0);
}

Result<int64_t> read_var_int(Lib0Decoder& d) {
  auto first = read_u8(d);
  if (!first) return velmora::unexpected(first.error());
  // The first byte holds 6 value bits, the sign in bit 6 and the continuation in bit 7; later
  // groups start at bit 6, so -5 is the single byte 0x45.
  uint64_t value = *first & 0x3f;
  bool negative = (*first & 0x40) != 0;
  if ((*first & 0x80) == 0)
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  auto rest = read_var_groups(d, value, 6);
  if (!rest) return velmora::unexpected(rest.error());
  value = *rest;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

Result<std::string_view> read_var_bytes(Lib0Decoder& d) {
  auto n = read_var_uint(d);
  if (!n) return velmora::unexpected(n.error());
  // The length is checked against the bytes left, so the view never runs past the input.
  if (*n > remaining(d)) return velmora::unexpected(Error::UnexpectedEnd);
  size_t from = d.pos;
  d.pos += *n;
  return view_of(d, from);
}

Result<std::string_view> read_var_string(Lib0Decoder& d) {
  auto s = read_var_bytes(d);
  if (!s) return s;
  // The bytes stay consumed when the UTF-8 check fails.
  if (!velmora::is_valid_utf8(*s)) return velmora::unexpected(Error::InvalidUtf8);
  return s;
}

Result<std::string_view> read_any_raw(Lib0Decoder& d) {
  size_t from = d.pos;
  auto r = skip_any(d, 0);
  if (!r) return velmora::unexpected(r.error());
  // The view starts at the tag byte, so it can be written back unchanged with `write_raw`.
  return view_of(d, from);
}

}  // namespace ycrdt
