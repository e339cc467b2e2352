/*
 * Reads and edits the text of desktop entries and mimeapps.list with plain string work. Small
 * helpers split text into lines, spot group headers, match "key=value" lines and split ';' lists.
 * The readers desktop_entry_value and mime_default build on them, and so do the editors
 * with_mime_default and without_mime_handler, which rebuild the text line by line. A group header
 * switches which group is current, and keys count only inside the wanted group. Exec values use
 * two layers: quoting with '%' doubled, then the string type's escapes; split_desktop_exec undoes
 * them in the reverse order.
 */
#include "platform/desktop_entry.hpp"

#include <algorithm>

namespace velmora::platform {
namespace {

// Compared with trimmed header lines, so spaces around a header don't matter but its inner text
// must match exactly.
constexpr std::string_view default_group = "[Default Applications]";
constexpr std::string_view added_group = "[Added Associations]";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r");
  // Text made only of whitespace gives an empty view.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text gives no lines, and a final '\n' adds no empty last line: "a\nb\n" gives {"a","b"},
  // while "a\n\nb" gives {"a","","b"}.
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  // Every line gets '\n', so the result ends with one; no lines gives "".
  for (const auto& line : lines) text += line + '\n';
  return text;
}

bool is_group_header(std::string_view line) {
  line = trim(line);
  return line.starts_with('[') && line.ends_with(']');
}

// The value of a "key=value" line when its key is `key` (spaces around '=' ignored).
std::optional<std::string_view> key_value(std::string_view line, std::string_view key) {
  auto equals = line.find('=');
  // Only the first '=' splits the line, so the value may itself hold '='.
  if (equals == std::string_view::npos || trim(line.substr(0, equals)) != key) return std::nullopt;
  return trim(line.substr(equals + 1));
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    auto end = value.find(';');
    auto item = trim(value.substr(0, end));
    // Empty items are dropped: "a.desktop;;b.desktop;" gives {"a.desktop","b.desktop"}.
    if (!item.empty()) items.emplace_back(item);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return items;
}

// Undoes the escapes of the string type: \s, \n, \t, \r and \\; others stay as written.
std::string unescape_string(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Keeping both characters lets a quoting-level escape such as "\$" reach the quote parser
        // intact.
        out += '\\', out += next;
    }
  }
  return out;
}

std::string undo_percent(std::string_view arg) {
  std::string out;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    out += arg[i];
    // "100%%" gives "100%", while a field code such as "%u" stays as it is.
    if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
  }
  return out;
}

bool quoted_escapable(char c) {
  return c == '"' || c == '`' || c == '$' || c == '\\';
}

// Characters that make an argument need quotes (space, tab, line feed and those a shell would
// read: quotes, backslash, redirections, globs, comments, substitutions).
bool reserved(char c) {
  return std::string_view(" \t\n\r\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
  // An empty argument needs quotes, or it would vanish: "" becomes a pair of quotes.
  bool needs_quotes = arg.empty() || std::any_of(arg.begin(), arg.end(), reserved);
  std::string quoted = needs_quotes ? "\"" : "";
  for (char c : arg) {
    // Escapes are added only inside quotes; an unquoted argument can't hold these four characters,
    // since all are reserved.
    if (needs_quotes && quoted_escapable(c)) quoted += '\\';
    quoted += c;
    // '%' is doubled so it isn't read as a field code: "50%" becomes "50%%".
    if (c == '%') quoted += '%';
  }
  if (needs_quotes) quoted += '"';
  std::string value;
  // The second pass also doubles backslashes added by quoting: a\b becomes "a\\b" after quoting,
  // then "a\\\\b".
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::optional<std::vector<std::string>> split_desktop_exec(std::string_view value) {
  // String escapes are undone first, the reverse of the order desktop_exec_argument applies them.
  auto text = unescape_string(value);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < text.size()) {
    // Only space, tab and line feed separate arguments here.
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
      ++i;
      continue;
    }
    std::string arg;
    // An unquoted word runs to the next separator; any quote inside it stays a plain character.
    if (text[i] != '"') {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
        arg += text[i++];
      }
      args.push_back(undo_percent(arg));
      continue;
    }
    for (++i;; ++i) {
      if (i == text.size()) return std::nullopt;  // the quote never closes
      if (text[i] == '"') break;
      if (text[i] == '\\') {
        // Inside quotes only the four escapable characters may follow a backslash: "a\$b" gives
        // a$b, while "a\xb" gives none.
        if (i + 1 == text.size() || !quoted_escapable(text[i + 1])) return std::nullopt;
        ++i;
      }
      arg += text[i];
    }
    // The closing quote is skipped, and a character right after it starts a new argument: "a"b
    // gives {"a","b"}.
    ++i;
    args.push_back(undo_percent(arg));
  }
  return args;
}

std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_entry = false;
  for (auto line : split_lines(text)) {
    if (is_group_header(line)) {
      // Any other header ends the entry group, and lines before the first header are never read.
      in_entry = trim(line) == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // The first matching line wins, and later duplicates are ignored.
    if (auto value = key_value(line, key)) return std::string(*value);
  }
  return std::nullopt;
}

std::optional<std::string> mime_default(std::string_view text, std::string_view mime) {
  bool in_defaults = false;
  for (auto line : split_lines(text)) {
    if (is_group_header(line)) {
      in_defaults = trim(line) == default_group;
      continue;
    }
    if (!in_defaults) continue;
    if (auto value = key_value(line, mime)) {
      auto items = split_list(*value);
      // "m=;" gives none; "m=a.desktop;b.desktop;" gives "a.desktop".
      if (items.empty()) return std::nullopt;
      return items.front();
    }
  }
  return std::nullopt;
}

std::string with_mime_default(std::string_view text, std::string_view mime,
                              std::string_view desktop) {
  // Written in list form with a trailing ';', as mime_default reads it.
  auto entry = std::string(mime) + "=" + std::string(desktop) + ";";
  std::vector<std::string> lines;
  bool in_defaults = false, placed = false;
  for (auto line : split_lines(text)) {
    if (is_group_header(line)) {
      in_defaults = trim(line) == default_group;
      lines.emplace_back(line);
      // The entry goes right after the first "[Default Applications]" header only; a later group
      // of that name gets no second entry.
      if (in_defaults && !placed) lines.push_back(entry), placed = true;
      continue;
    }
    // Old lines are dropped in every default group, so the one inserted line is the only one left
    // for `mime`.
    if (in_defaults && key_value(line, mime)) continue;  // the new line replaces it
    lines.emplace_back(line);
  }
  if (!placed) {
    // A blank line comes before the new group unless the text is empty or already ends with a
    // blank line.
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(default_group);
    lines.push_back(entry);
  }
  return join_lines(lines);
}

std::string without_mime_handler(std::string_view text, std::string_view mime,
                                 std::string_view desktop) {
  std::vector<std::string> lines;
  bool in_lists = false;
  for (auto line : split_lines(text)) {
    if (is_group_header(line)) {
      // Only these two groups are edited; lines for `mime` in any other group are kept.
      in_lists = trim(line) == default_group || trim(line) == added_group;
      lines.emplace_back(line);
      continue;
    }
    auto value = in_lists ? key_value(line, mime) : std::nullopt;
    if (!value) {
      lines.emplace_back(line);
      continue;
    }
    auto items = split_list(*value);
    // A line without `desktop` is kept exactly as written, spacing included.
    if (std::find(items.begin(), items.end(), desktop) == items.end()) {
      lines.emplace_back(line);
      continue;
    }
    std::string kept;
    for (const auto& item : items) {
      if (item != desktop) kept += item + ";";
    }
    // A rewritten line loses its original spacing: "m=a.desktop;us.desktop;" becomes
    // "m=a.desktop;", and "m=us.desktop;" is dropped.
    if (!kept.empty()) lines.push_back(std::string(mime) + "=" + kept);
  }
  return join_lines(lines);
}

}  // namespace velmora::platform
