/*
 * Builds, writes and reads the one-line record of a session place. current_session_place gathers
 * the boot id and folder identity from the platform layer, and session_place_text formats them.
 * parse_session_place checks the text field by field, so a damaged or foreign file gives none
 * rather than a wrong place.
 */
#include "files/session_place.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/rfc4648.hpp"
#include "base/utf8.hpp"

namespace velmora {
namespace {

// The fields of a line separated by single spaces; empty fields make it no line of ours.
std::vector<std::string_view> split_fields(std::string_view line) {
  // Every space ends a field, so "a  b" gives "a", "", "b", and a trailing space gives an empty
  // last field; parse_session_place's checks refuse any empty field.
  std::vector<std::string_view> fields;
  while (true) {
    const auto space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // The at != end test refuses trailing text such as "12x". A value above 2^64-1 gives an error,
  // and either case gives none.
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_boot_id(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Only bytes '!' through '~' pass, and a byte at or above 0x80 fails whether char is signed or
    // not. So the id holds no space and the line still splits into four fields.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::optional<SessionPlace> current_session_place(const std::filesystem::path& root,
                                                  const Token16& session) {
  auto boot = platform::boot_id();
  if (!boot) return std::nullopt;
  auto folder = platform::folder_identity(root);
  if (!folder) return std::nullopt;
  return SessionPlace{session, std::move(*boot), *folder};
}

std::string session_place_text(const SessionPlace& place) {
  return fmt::format("{} {} {} {}\n", hex_encode(place.session), place.boot, place.folder.device,
                     place.folder.inode);
}

std::optional<SessionPlace> parse_session_place(std::string_view text) {
  // Trimming first drops the line end that session_place_text writes, so its own output reads
  // back.
  const auto fields = split_fields(trim_unicode_space(text));
  if (fields.size() != 4) return std::nullopt;
  SessionPlace place;
  const auto session = fields[0].size() == 2 * place.session.size() && is_lower_hex(fields[0])
                           ? hex_decode(fields[0])
                           : std::nullopt;
  if (!session || !is_boot_id(fields[1])) return std::nullopt;
  std::copy(session->begin(), session->end(), place.session.begin());
  place.boot = std::string(fields[1]);
  const auto device = parse_decimal(fields[2]);
  const auto inode = parse_decimal(fields[3]);
  if (!device || !inode) return std::nullopt;
  place.folder = platform::FolderIdentity{*device, *inode};
  return place;
}

}  // namespace velmora
