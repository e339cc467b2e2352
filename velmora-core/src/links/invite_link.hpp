#pragma once
// Invite links: everything a joiner needs to reach a session and prove the invitation, as an
// app link ("velmora://join?...#k=...") or a web link (a page address, then '#' and the pairs).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "proto/records.hpp"

namespace velmora {

struct InviteLink {
  std::string n;                 // session name, may be empty
  std::vector<std::string> l;    // LAN addresses, "IPv4:port" each
  std::optional<std::string> t;  // tunnel host name, without scheme
  std::optional<std::string> s;  // id of the session's address file in Google Drive
  Key32 pk{};                    // host public key
  Key32 k{};                     // session secret
  friend bool operator==(const InviteLink&, const InviteLink&) = default;
};

enum class LinkErrorKind { not_a_link, missing, damaged };
enum class LinkPart { host_key, secret, encoding };

struct LinkError {
  LinkErrorKind kind = LinkErrorKind::not_a_link;
  LinkPart part = LinkPart::host_key;  // the missing or damaged part; unused for not_a_link
  friend bool operator==(const LinkError&, const LinkError&) = default;
};

/// "not a Velmora link", "the link is missing {}" or "the link has a damaged {}" with
/// "host key", "secret" or "encoding".
std::string describe(const LinkError& error);

/// The name of a link part as the error texts show it.
std::string_view link_part_name(LinkPart part);

/// The query "n=...[&t=...][&l=...][&s=...]&pk=...": an empty tunnel host, address-file id or
/// LAN address is left out (a parser reads it back as absent), and text that isn't valid UTF-8
/// is repaired with U+FFFD so that the link always parses.
std::string encode_invite_query(const InviteLink& link);

/// The app form: "velmora://join?" + query + "#k=" + the secret in base64url.
std::string encode_invite_link(const InviteLink& link);

/// The web form: the page address without its own fragment ('#' and what follows), then '#',
/// the query, "&k=" and the secret in base64url.
std::string encode_web_invite_link(const InviteLink& link, std::string_view page);

/// Reads an app or web invite link (white space around it is ignored); never fails otherwise
/// than with a LinkError, checked in a fixed order: not a link, then the host key, then the
/// secret, with bad escapes or UTF-8 reported as a damaged encoding as soon as they are read.
Result<InviteLink, LinkError> parse_invite_link(std::string_view text);

/// Strict base64url without padding that decodes to exactly 32 bytes; none otherwise.
std::optional<Key32> decode_key32(std::string_view text);

}  // namespace velmora
