#pragma once
// The two text files of the freedesktop link handler: a desktop entry ("Exec" with its quoting
// rules) and mimeapps.list (which handler is the default for a MIME type).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

/// `arg` as one argument of a desktop entry's Exec key, as written in the file: as it is when it
/// holds none of the reserved characters (space, tab, line feed, carriage return and
/// " ' \ > < ~ | & ; $ * ? # ( ) `), otherwise in double quotes with '"', '`', '$' and '\'
/// escaped by a backslash (launchers that split the line on spaces, as xdg-open's generic mode
/// does, can't run a quoted word); '%' doubled either way; then with the escapes of
/// the key's string type applied ('\' as "\\", line feed, tab and carriage return as "\n", "\t",
/// "\r"), so that every character of `arg` reaches the program unchanged.
std::string desktop_exec_argument(std::string_view arg);

/// The arguments of an Exec value as it stands in the file: string escapes undone, then quoting
/// undone and "%%" read as '%' (field codes such as %u are kept). None when a quote is left open
/// or a quoted argument holds a backslash before any other character than '"', '`', '$', '\'.
std::optional<std::vector<std::string>> split_desktop_exec(std::string_view value);

/// The value of `key` in the "[Desktop Entry]" group of a desktop entry's text; none without it.
std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key);

/// The default handler of `mime` in a mimeapps.list text: the first entry of its list in the
/// "[Default Applications]" group; none when the group or the key is missing or the list empty.
std::optional<std::string> mime_default(std::string_view text, std::string_view mime);

/// The text with `desktop` as the only default handler of `mime`: the key's line in
/// "[Default Applications]" is replaced, or added at the group's start, or the group is added at
/// the end; every other line is kept as it was.
std::string with_mime_default(std::string_view text, std::string_view mime,
                              std::string_view desktop);

/// The text with `desktop` taken out of the handler lists of `mime` in "[Default Applications]"
/// and "[Added Associations]"; a list left empty loses its line. Other handlers stay.
std::string without_mime_handler(std::string_view text, std::string_view mime,
                                 std::string_view desktop);

}  // namespace velmora::platform
