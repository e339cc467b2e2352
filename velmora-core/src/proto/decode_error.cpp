/*
 * Maps each decode failure kind to the fixed sentence used in logs and error events.
 */
#include "proto/decode_error.hpp"

namespace velmora {

std::string_view describe(DecodeError error) {
  switch (error.kind) {
    case DecodeErrorKind::EndOfInput:
      return "Hit the end of buffer, expected more data";
    case DecodeErrorKind::BadVarint:
      return "Found a varint that didn't terminate within its width";
    case DecodeErrorKind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case DecodeErrorKind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeErrorKind::BadOption:
      return "Found an optional value whose leading byte wasn't 0 or 1";
    case DecodeErrorKind::InvalidValue:
      return "Deserialization failed";
  }
  // This line is reached only for a value outside the enumerators, for example one produced by a
  // cast, and it reuses the InvalidValue text.
  return "Deserialization failed";
}

}  // namespace velmora
