#include "files/path_rules.hpp"

#include <array>

#include "base/utf8.hpp"

namespace velmora {
namespace {

bool is_control(char32_t c) {
  // Covers the C0 controls below space, DEL, and the C1 range 0x80–0x9f.
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

bool is_forbidden_in_name(char32_t c) {
  switch (c) {
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// The first character fault of `text`: a byte sequence that isn't a Unicode scalar value, a
// control character, or, when `names_only` is set, a character Windows refuses in a file name.
std::optional<PathFault> character_fault(std::string_view text, bool names_only) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The loop depends on next_code_point moving pos forward; when it yields nothing, the text
    // counts as not UTF-8.
    auto c = next_code_point(text, pos);
    if (!c) return PathFault::not_utf8;
    if (is_control(*c)) return PathFault::control_character;
    // '/' is not among the forbidden characters, so it is the only separator; a backslash is
    // refused outright.
    if (names_only && is_forbidden_in_name(*c)) return PathFault::reserved_character;
  }
  return std::nullopt;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_device_name(std::string_view part) {
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  // The stem ends at the first dot, so "CON.txt" and "nul.tar.gz" are caught, while "console"
  // fails the length test.
  auto stem = part.substr(0, part.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  std::string lowered;
  for (char c : stem) lowered.push_back(ascii_lower(c));
  for (auto name : plain) {
    if (lowered == name) return true;
  }
  if (lowered.size() != 4) return false;
  bool numbered = lowered.starts_with("com") || lowered.starts_with("lpt");
  // "COM1" through "lpt9" match, but "com0" and "com10" do not.
  return numbered && lowered[3] >= '1' && lowered[3] <= '9';
}

std::optional<PathFault> part_fault(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return PathFault::bad_part;
  // The empty check above guarantees that back() has a character to read.
  if (part.back() == ' ' || part.back() == '.') return PathFault::ends_with_space_or_dot;
  if (is_device_name(part)) return PathFault::device_name;
  return std::nullopt;
}

// Calls `visit` with each '/'-separated part; stops and returns false when it does.
template <class Visit>
bool every_part(std::string_view path, Visit visit) {
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    // Without a slash the length is npos, which takes the rest. "a//b" yields an empty middle
    // part, which part_fault refuses.
    auto part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!visit(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<PathFault> rel_path_fault(std::string_view path) {
  if (path.empty() || path.size() > max_rel_path_bytes) return PathFault::bad_length;
  if (auto fault = character_fault(path, true)) return fault;
  std::optional<PathFault> fault;
  // The lambda stores each part's fault and stops at the first one, so fault ends up holding that
  // first fault, or nothing.
  every_part(path, [&](std::string_view part) { return !(fault = part_fault(part)); });
  return fault;
}

bool is_valid_rel_path(std::string_view path) {
  return !rel_path_fault(path);
}

std::string_view describe(PathFault fault) {
  switch (fault) {
    case PathFault::bad_length:
      // This text and max_rel_path_bytes have to be kept equal by hand.
      return "its path is empty or longer than 1,024 bytes";
    case PathFault::bad_part:
      return "its path has an empty, \".\" or \"..\" part";
    case PathFault::not_utf8:
      return "its name isn't valid UTF-8";
    case PathFault::control_character:
      return "its name holds a control character";
    case PathFault::reserved_character:
      return "its name holds one of \\ : * ? \" < > |, which Windows doesn't allow";
    case PathFault::ends_with_space_or_dot:
      return "its name ends with a space or a dot, which Windows doesn't allow";
    case PathFault::device_name:
      return "its name is reserved for a device on Windows";
  }
  // Reached only for a value outside the listed enumerators.
  return "its path breaks the path rules";
}

bool is_shareable_path(std::string_view path) {
  if (!is_valid_rel_path(path)) return false;
  // front() is only reached on a valid path, which has no empty parts. A part starting with a dot,
  // as in ".git/x" or "a/.cache", is not shared.
  if (!every_part(path, [](std::string_view part) { return part.front() != '.'; })) return false;
  if (path.starts_with("addons/velmora/")) return false;
  // For example, "scene.tmp" is refused.
  return !path.ends_with(".tmp");
}

bool is_res_path(std::string_view path) {
  if (path.size() < 6 || path.size() > max_res_path_bytes) return false;
  if (!path.starts_with("res://")) return false;
  if (path.find("..") != std::string_view::npos) return false;
  return !character_fault(path, false);
}

std::filesystem::path project_path(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  every_part(rel, [&](std::string_view part) {
    // Each part is appended on its own, so the platform's separator is used in the result.
    out /= std::filesystem::path(part);
    return true;
  });
  return out;
}

}  // namespace velmora
