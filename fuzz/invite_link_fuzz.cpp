// Treats arbitrary bytes as a clicked or pasted invite link. Whatever parses must build back into
// app and web links that parse to the same record; every refusal must have its text.
#include <string_view>

#include "base/fatal.hpp"
#include "links/invite_link.hpp"
#include "links/percent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velmora::percent_decode_link_value(text);
  auto link = velmora::parse_invite_link(text);
  if (!link) {
    if (velmora::describe(link.error()).empty()) velmora::fatal("link error without text");
    return 0;
  }
  auto app = velmora::parse_invite_link(velmora::encode_invite_link(*link));
  if (!app || *app != *link) velmora::fatal("app link doesn't parse back to its record");
  auto web = velmora::encode_web_invite_link(*link, "https://velmora.example/join#x#");
  auto from_web = velmora::parse_invite_link(web);
  if (!from_web || *from_web != *link) velmora::fatal("web link doesn't parse back to its record");
  return 0;
}
