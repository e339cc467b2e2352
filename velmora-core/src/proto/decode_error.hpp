#pragma once
// Why a byte string is not a valid protocol record.

#include <string_view>

namespace velmora {

/// The kinds of decoding failure, in the order a reader can meet them.
enum class DecodeErrorKind {
  EndOfInput,    // a value needs more bytes than are left
  BadVarint,     // a varint ran past its width or overflowed its type
  BadBool,       // a bool byte other than 0 or 1
  BadUtf8,       // a String's bytes are not valid UTF-8
  BadOption,     // an optional value's leading byte other than 0 or 1
  InvalidValue,  // a variant index that the enum doesn't have
};

/// The failure of decoding one record; decoders return it instead of a partial value.
struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::EndOfInput;

  bool operator==(const DecodeError&) const = default;
};

/// The fixed sentence of a decode error, as shown in logs and error events.
std::string_view describe(DecodeError error);

}  // namespace velmora
