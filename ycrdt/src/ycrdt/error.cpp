/*
 * Turns each Error into the sentence callers report, and ends the process when an internal
 * invariant breaks.
 */
#include "ycrdt/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace ycrdt {

std::string describe(Error error) {
  switch (error) {
    case Error::UnexpectedEnd:
      return "the update ends inside a value";
    case Error::IntegerOverflow:
      return "a variable-length integer exceeds 53 bits";
    case Error::InvalidUtf8:
      return "a text value is not valid utf-8";
    case Error::UnknownContent:
      return "a struct carries an unknown content kind";
    case Error::NestingTooDeep:
      return "a structured value nests too deep";
    case Error::InvalidStruct:
      return "a struct has an impossible length or position";
    case Error::UnknownItem:
      return "a struct refers to an item the document does not hold";
    case Error::NotAType:
      return "a struct's parent is not a shared type";
    case Error::IndexOutOfRange:
      return "the text position lies past the end of the text";
    case Error::NotCharBoundary:
      return "the text position lies inside a utf-8 character";
    case Error::TooCostly:
      return "applying the update would take more work than allowed";
    case Error::TooLarge:
      return "the update would grow the document past its limit";
    case Error::TooLargeToSplit:
      return "a struct is larger than a piece may be and can't be cut";
    case Error::NotAdmitted:
      return "there is no room for what the update would add";
    case Error::TooCostlyToRead:
      return "reading the update would take more memory than allowed";
  }
  // Reached only for a value outside the listed enumerators, such as an integer cast to Error.
  return "unknown error";
}

void invariant_failed(const char* what) {
  // The message goes to stderr first, because std::abort ends the process at once, without
  // unwinding or running exit handlers.
  std::fprintf(stderr, "fatal: ycrdt: %s\n", what);
  std::abort();
}

}  // namespace ycrdt
