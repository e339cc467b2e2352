/*
 * Builds and parses invite links in two shapes. An app link carries the pairs in a query, with k
 * after '#'; a web link puts all pairs, k included, in a page's fragment. Parsing trims the text,
 * reads key=value pairs into LinkFields, and then requires pk and k to decode as 32-byte base64url
 * keys. Errors name the part that is missing or damaged, and describe turns them into text. The
 * builder leaves out empty t, s and address entries, matching what the parser ignores.
 */
#include "links/invite_link.hpp"

#include <algorithm>

#include "base/rfc4648.hpp"
#include "base/utf8.hpp"
#include "links/percent.hpp"

namespace velmora {
namespace {

constexpr std::string_view app_prefix = "velmora://join?";
constexpr std::string_view app_prefix_slash = "velmora://join/?";

std::string encoded(std::string_view text) {
  return percent_encode_link_value(repair_utf8(text));
}

// The pairs as read so far; a later pair with the same key replaces an earlier one.
struct LinkFields {
  std::optional<std::string> n;
  std::vector<std::string> l;
  std::optional<std::string> t;
  std::optional<std::string> s;
  std::optional<std::string> pk;
  std::optional<std::string> k;
};

// start may reach size itself so that a trailing entry is read. For example, 'a,,b,' yields a and
// b, and an empty value yields none.
std::vector<std::string> split_addresses(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = std::min(value.find(',', start), value.size());
    // An empty entry is no address; the builder never writes one either.
    if (comma > start) out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// An empty t or s leaves an earlier value in place, whereas an empty n, pk or k replaces it.
// Unknown keys are ignored.
void take_pair(LinkFields& fields, std::string_view key, std::string value) {
  if (key == "n") {
    fields.n = std::move(value);
  } else if (key == "l") {
    fields.l = split_addresses(value);
  } else if (key == "t") {
    if (!value.empty()) fields.t = std::move(value);
  } else if (key == "s") {
    if (!value.empty()) fields.s = std::move(value);
  } else if (key == "pk") {
    fields.pk = std::move(value);
  } else if (key == "k") {
    fields.k = std::move(value);
  }
}

Result<void, LinkError> read_pairs(LinkFields& fields, std::string_view part) {
  std::size_t start = 0;
  while (start <= part.size()) {
    auto amp = std::min(part.find('&', start), part.size());
    auto piece = part.substr(start, amp - start);
    start = amp + 1;
    auto eq = piece.find('=');
    // A piece without '=' is skipped, including the single empty piece of an empty part.
    if (eq == std::string_view::npos) continue;
    // Only the value is percent-decoded; the key is compared as written. One undecodable value
    // fails the whole link as damaged encoding.
    auto value = percent_decode_link_value(piece.substr(eq + 1));
    if (!value) return unexpected(LinkError{LinkErrorKind::damaged, LinkPart::encoding});
    take_pair(fields, piece.substr(0, eq), std::move(*value));
  }
  return {};
}

// Reads the pairs of an app or web link into `fields`.
Result<void, LinkError> read_link_pairs(LinkFields& fields, std::string_view text) {
  constexpr LinkError not_a_link{LinkErrorKind::not_a_link, LinkPart::host_key};
  if (text.starts_with("velmora://")) {
    std::string_view body;
    if (text.starts_with(app_prefix_slash)) {
      body = text.substr(app_prefix_slash.size());
    } else if (text.starts_with(app_prefix)) {
      body = text.substr(app_prefix.size());
    } else {
      return unexpected(not_a_link);
    }
    auto hash = body.find('#');
    if (hash == std::string_view::npos) {
      // An app link without a fragment has no k, so it is reported as a missing secret rather than
      // as not a link.
      return unexpected(LinkError{LinkErrorKind::missing, LinkPart::secret});
    }
    // The fragment is read after the query, so its pairs win over query pairs with the same key.
    auto query = read_pairs(fields, body.substr(0, hash));
    if (!query) return query;
    return read_pairs(fields, body.substr(hash + 1));
  }
  // A web link's query belongs to the page and is ignored; only its fragment is read.
  if (text.starts_with("https://") || text.starts_with("http://")) {
    auto hash = text.find('#');
    if (hash == std::string_view::npos) return unexpected(not_a_link);
    return read_pairs(fields, text.substr(hash + 1));
  }
  return unexpected(not_a_link);
}

Result<Key32, LinkError> read_key(const std::optional<std::string>& text, LinkPart part) {
  // An absent text gives missing; a present text that doesn't decode to 32 bytes gives damaged.
  if (!text) return unexpected(LinkError{LinkErrorKind::missing, part});
  auto key = decode_key32(*text);
  if (!key) return unexpected(LinkError{LinkErrorKind::damaged, part});
  return *key;
}

}  // namespace

std::string_view link_part_name(LinkPart part) {
  switch (part) {
    case LinkPart::host_key:
      return "host key";
    case LinkPart::secret:
      return "secret";
    case LinkPart::encoding:
      return "encoding";
  }
  // Reached only for a value outside the enumerators.
  return "link";
}

std::string describe(const LinkError& error) {
  switch (error.kind) {
    case LinkErrorKind::not_a_link:
      return "not a Velmora link";
    case LinkErrorKind::missing:
      return "the link is missing " + std::string(link_part_name(error.part));
    case LinkErrorKind::damaged:
      return "the link has a damaged " + std::string(link_part_name(error.part));
  }
  return "not a Velmora link";
}

std::string encode_invite_query(const InviteLink& link) {
  std::string out = "n=" + encoded(link.n);
  // Empty t and s are left out, since take_pair would ignore them anyway.
  if (link.t && !link.t->empty()) out += "&t=" + encoded(*link.t);
  std::string addresses;
  // The addresses are joined by commas and encoded once as a whole, which split_addresses undoes
  // after decoding.
  for (const auto& address : link.l) {
    if (address.empty()) continue;
    if (!addresses.empty()) addresses += ',';
    addresses += address;
  }
  if (!addresses.empty()) out += "&l=" + encoded(addresses);
  if (link.s && !link.s->empty()) out += "&s=" + encoded(*link.s);
  out += "&pk=" + base64url_encode(link.pk);
  return out;
}

std::string encode_invite_link(const InviteLink& link) {
  // k goes only into the fragment, where the parser insists on finding it.
  return std::string(app_prefix) + encode_invite_query(link) + "#k=" + base64url_encode(link.k);
}

std::string encode_web_invite_link(const InviteLink& link, std::string_view page) {
  // The page's own fragment would stand before the pairs and hide the first of them.
  page = page.substr(0, page.find('#'));
  return std::string(page) + "#" + encode_invite_query(link) + "&k=" + base64url_encode(link.k);
}

Result<InviteLink, LinkError> parse_invite_link(std::string_view text) {
  LinkFields fields;
  auto read = read_link_pairs(fields, trim_unicode_space(text));
  if (!read) return unexpected(read.error());
  // Checked before the keys, so text with neither n nor pk counts as not a link rather than as a
  // link missing its host key.
  if (!fields.n && !fields.pk) return unexpected(LinkError{LinkErrorKind::not_a_link});
  auto pk = read_key(fields.pk, LinkPart::host_key);
  if (!pk) return unexpected(pk.error());
  auto k = read_key(fields.k, LinkPart::secret);
  if (!k) return unexpected(k.error());
  // An absent n becomes empty.
  return InviteLink{fields.n.value_or(""),
                    std::move(fields.l),
                    std::move(fields.t),
                    std::move(fields.s),
                    *pk,
                    *k};
}

std::optional<Key32> decode_key32(std::string_view text) {
  auto bytes = base64url_decode(text);
  // Exactly 32 bytes are required; shorter, longer or undecodable text is rejected.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace velmora
