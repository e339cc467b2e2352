#include "files/path_rules.hpp"

#include <array>

#include "base/utf8.hpp"

namespace velmora {
namespace {

bool is_control(char32_t c) {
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

// Every character is a Unicode scalar value that is neither a control character nor, when
// `names_only` is set, one that Windows refuses in a file name.
bool has_only_allowed_characters(std::string_view text, bool names_only) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_code_point(text, pos);
    if (!c || is_control(*c)) return false;
    if (names_only && is_forbidden_in_name(*c)) return false;
  }
  return true;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_device_name(std::string_view part) {
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  auto stem = part.substr(0, part.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  std::string lowered;
  for (char c : stem) lowered.push_back(ascii_lower(c));
  for (auto name : plain) {
    if (lowered == name) return true;
  }
  if (lowered.size() != 4) return false;
  bool numbered = lowered.starts_with("com") || lowered.starts_with("lpt");
  return numbered && lowered[3] >= '1' && lowered[3] <= '9';
}

bool is_valid_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.back() == ' ' || part.back() == '.') return false;
  return !is_device_name(part);
}

// Calls `visit` with each '/'-separated part; stops and returns false when it does.
template <class Visit>
bool every_part(std::string_view path, Visit visit) {
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!visit(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool is_valid_rel_path(std::string_view path) {
  if (path.empty() || path.size() > max_rel_path_bytes) return false;
  if (!has_only_allowed_characters(path, true)) return false;
  return every_part(path, is_valid_part);
}

bool is_shareable_path(std::string_view path) {
  if (!is_valid_rel_path(path)) return false;
  if (!every_part(path, [](std::string_view part) { return part.front() != '.'; })) return false;
  if (path.starts_with("addons/velmora/")) return false;
  return !path.ends_with(".tmp");
}

bool is_res_path(std::string_view path) {
  if (path.size() < 6 || path.size() > max_res_path_bytes) return false;
  if (!path.starts_with("res://")) return false;
  if (path.find("..") != std::string_view::npos) return false;
  return has_only_allowed_characters(path, false);
}

std::filesystem::path project_path(const std::filesystem::path& root, std::string_view rel) {
  std::filesystem::path out = root;
  every_part(rel, [&](std::string_view part) {
    out /= std::filesystem::path(part);
    return true;
  });
  return out;
}

}  // namespace velmora
