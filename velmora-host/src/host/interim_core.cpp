/*
 * Builds invite links as text. Both forms share one query of percent-encoded fields followed by
 * the public key in base64url. The session secret k goes after the "#" in both forms: on its own
 * in the app form, and as the last field of the fragment in the web form.
 */
#include "host/interim_core.hpp"

#include <cctype>

#include "base/rfc4648.hpp"

namespace velmora::interim {
namespace {

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Letters, digits and "-._~:" pass through unchanged; every other byte becomes "%" and two
    // upper-case hex digits, so a space becomes "%20" and a comma "%2C".
    if (std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string invite_query(const InviteLink& link) {
  std::string q = "n=" + percent_encode(link.n);
  if (link.t) q += "&t=" + percent_encode(*link.t);
  // The addresses are joined with commas before encoding, so the separators themselves arrive as
  // "%2C"; an empty list leaves out the l field entirely.
  if (!link.l.empty()) {
    std::string joined;
    for (const auto& a : link.l) joined += (joined.empty() ? "" : ",") + a;
    q += "&l=" + percent_encode(joined);
  }
  if (link.s) q += "&s=" + percent_encode(*link.s);
  return q + "&pk=" + base64url_encode(link.pk);
}

}  // namespace

std::string encode_invite_link(const InviteLink& link) {
  return "velmora://join?" + invite_query(link) + "#k=" + base64url_encode(link.k);
}

std::string encode_web_invite_link(const InviteLink& link, std::string_view page) {
  while (!page.empty() && page.back() == '#') page.remove_suffix(1);
  return std::string(page) + "#" + invite_query(link) + "&k=" + base64url_encode(link.k);
}

}  // namespace velmora::interim
