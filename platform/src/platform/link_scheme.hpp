#pragma once
// The "velmora" URL scheme for the current user: a desktop entry that runs a program with
// "--open-link %u", made the default handler of x-scheme-handler/velmora in mimeapps.list.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace velmora::platform {

/// The MIME type of clicked "velmora://" links.
inline constexpr std::string_view link_scheme_mime = "x-scheme-handler/velmora";

/// The file name of the handler's desktop entry.
inline constexpr std::string_view link_scheme_desktop_name = "velmora-links.desktop";

/// Where the handler lives: the desktop entry in $XDG_DATA_HOME/applications (else
/// ~/.local/share/applications) and $XDG_CONFIG_HOME/mimeapps.list (else ~/.config).
struct LinkSchemeFiles {
  std::filesystem::path desktop_entry;
  std::filesystem::path mimeapps;
};

/// The two files; none when neither the XDG variables nor HOME give absolute folders.
std::optional<LinkSchemeFiles> link_scheme_files();

/// The full path of the running program, as the system reports it.
Result<std::filesystem::path, std::error_code> own_program_path();

/// The desktop entry's text for `program`: its path (quoted where the rules need it), then
/// "--open-link %u".
std::string link_desktop_entry(const std::filesystem::path& program);

/// Writes the desktop entry for `program` and makes it the default handler of the scheme
/// (through xdg-mime where it is installed, else by editing mimeapps.list). The error names
/// the file that couldn't be written.
Result<void, std::string> register_link_scheme(const std::filesystem::path& program);

/// True when our desktop entry is the scheme's default handler and the program its Exec line
/// names is an existing file (which program that is isn't examined). Never fails: every
/// problem reads as false.
bool link_scheme_registered();

/// Deletes the desktop entry and takes it out of mimeapps.list; success also when nothing was
/// registered. The error names the file that couldn't be changed.
Result<void, std::string> unregister_link_scheme();

}  // namespace velmora::platform
