#include "proto/records.hpp"

#include <array>
#include <cstdint>

namespace velmora {

std::string_view role_debug_name(Role role) {
  switch (role) {
    case Role::Viewer:
      return "Viewer";
    case Role::Editor:
      return "Editor";
    case Role::Admin:
      return "Admin";
    case Role::Owner:
      return "Owner";
  }
  return "Viewer";
}

std::string_view role_lower_name(Role role) {
  switch (role) {
    case Role::Viewer:
      return "viewer";
    case Role::Editor:
      return "editor";
    case Role::Admin:
      return "admin";
    case Role::Owner:
      return "owner";
  }
  return "viewer";
}

std::string_view via_text(Via via) {
  switch (via) {
    case Via::Local:
      return "this PC";
    case Via::Lan:
      return "LAN";
    case Via::Tunnel:
      return "internet";
  }
  return "this PC";
}

std::string_view via_debug_name(Via via) {
  switch (via) {
    case Via::Local:
      return "Local";
    case Via::Lan:
      return "Lan";
    case Via::Tunnel:
      return "Tunnel";
  }
  return "Local";
}

namespace {

// Decodes the UTF-8 sequence at `pos`, advancing it; invalid bytes read as themselves.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (lead < 0xC0 || pos + length > text.size()) length = 1;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  pos += length;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  static constexpr std::array<char32_t, 25> spaces = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t s : spaces) {
    if (cp == s) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    if (!is_white_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

}  // namespace

std::optional<Role> parse_role(std::string_view text) {
  std::string lowered(trim_white_space(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (Role role : {Role::Viewer, Role::Editor, Role::Admin, Role::Owner}) {
    if (lowered == role_lower_name(role)) return role;
  }
  return std::nullopt;
}

}  // namespace velmora
