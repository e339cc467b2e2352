#pragma once
// The error of a project-file operation: the operating system's own error, passed on unchanged,
// or one of the refusals that keep file work inside the project folder.

#include <string>
#include <system_error>

namespace velmora {

enum class FileErrorKind {
  os,                // the operating system's error, in `os`
  not_shareable,     // the relative path fails the path rules
  link_in_path,      // a folder on the path, or the file itself, is a symbolic link
  not_regular_file,  // a FIFO, socket, device or folder where a file was expected
  other_volume,      // the backup folder lies on another volume than the project
};

struct FileError {
  FileErrorKind kind = FileErrorKind::os;
  std::error_code os;  // set for FileErrorKind::os
};

/// The error of a failed system call, from its errno value.
FileError os_file_error(int errno_value);

/// A refusal of the given kind (not FileErrorKind::os).
FileError file_refusal(FileErrorKind kind);

/// A short lower-case sentence: the system's message, or the refusal's reason.
std::string describe(const FileError& error);

}  // namespace velmora
