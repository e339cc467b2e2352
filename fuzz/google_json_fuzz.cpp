// Treats arbitrary bytes as each text the Google library reads from outside: a JSON document,
// google.json, a token-endpoint reply, a signing-key set and an ID token. Every refusal of the
// JSON reader must name its place.
#include <string_view>
#include <vector>

#include "base/fatal.hpp"
#include "google/config.hpp"
#include "google/id_token.hpp"
#include "google/json_reader.hpp"
#include "google/signing_keys.hpp"
#include "google/token_reply.hpp"
#include "google/unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::google;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = parse_json(text);
  if (!document && document.error().where.line == 0) velmora::fatal("JSON error without a place");
  auto config = parse_google_config(text);
  if (!config && config.error().where.line == 0) velmora::fatal("config error without a place");
  for (long status : {200L, 400L}) {
    (void)read_token_reply(velmora::HttpResponse{status, std::string(text)}, std::nullopt, 0);
  }
  auto keys = parse_jwk_set(text);
  if (!keys && keys.error().where.line == 0) velmora::fatal("key set error without a place");
  std::vector<SigningKey> none;
  auto claims = verify_id_token(text, "aud", keys ? *keys : none, 0);
  if (!claims && claims.error().empty()) velmora::fatal("token refusal without text");
  (void)peek_id_token(text);
  (void)unicode_lowercase(text);
  (void)without_control_characters(text);
  return 0;
}
