/*
 * Builds FileError values and turns them into short messages: errno values go through the generic
 * category, a refusal carries an empty error code, and describe gives each kind its sentence.
 */
#include "platform/file_error.hpp"

namespace velmora {

FileError os_file_error(int errno_value) {
  return {FileErrorKind::os, std::error_code(errno_value, std::generic_category())};
}

FileError file_refusal(FileErrorKind kind) {
  return {kind, {}};
}

std::string describe(const FileError& error) {
  switch (error.kind) {
    case FileErrorKind::os:
      return error.os.message();
    case FileErrorKind::not_shareable:
      return "that path isn't shared";
    case FileErrorKind::link_in_path:
      return "that path goes through a symbolic link";
    case FileErrorKind::not_regular_file:
      return "that path isn't a regular file";
    case FileErrorKind::other_volume:
      return "the backup folder is on another volume";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown file error";
}

}  // namespace velmora
