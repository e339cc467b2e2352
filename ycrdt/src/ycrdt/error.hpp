#pragma once
// Errors of decoding and applying updates.

#include <string>

#include "base/result.hpp"

namespace ycrdt {

/// Why an update, a state vector or a text operation was refused.
enum class Error {
  UnexpectedEnd,    // the bytes end inside a value
  IntegerOverflow,  // a variable-length integer exceeds 53 bits
  InvalidUtf8,      // a text value is not valid UTF-8
  UnknownContent,   // a struct carries an unknown content or type kind
  NestingTooDeep,   // a structured value nests deeper than the limit
  InvalidStruct,    // a struct's length or position is impossible
  UnknownItem,      // a struct refers to an item this document does not hold
  NotAType,         // a struct's parent is not a shared type
  IndexOutOfRange,  // a text position lies past the end of the text
  NotCharBoundary,  // a text position lies inside a UTF-8 character
  TooCostly,        // applying the update would take more work than its limit allows
  TooLarge,         // the update would grow the document past its limit
  TooLargeToSplit,  // a struct is larger than a piece may be and can't be cut
  NotAdmitted,      // the document's holder has no room for what the update may add
  TooCostlyToRead,  // reading the update would take more memory than its limit allows
};

/// A short lower-case sentence describing the error.
std::string describe(Error error);

template <class T>
using Result = velmora::Result<T, Error>;

/// Ends the process for a broken internal invariant of the CRDT.
[[noreturn]] void invariant_failed(const char* what);

}  // namespace ycrdt
