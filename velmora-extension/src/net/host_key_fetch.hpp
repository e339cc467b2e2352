#pragma once
// The host-key fetch: asks a relay's "/hostkey" probe for the host's public key, so that a
// session can be joined by its bare address; the answer comes back as a "host_key" event.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmora {

struct NetHandle;

/// The limit for a whole fetch: resolving, connecting, the request and the reply.
inline constexpr auto host_key_fetch_limit = std::chrono::seconds(4);
/// The longest reply read; the relay's is a short head and 43 characters.
inline constexpr std::size_t max_host_key_reply_bytes = 4096;

/// The key text and its fingerprint.
struct FetchedKey {
  std::string key;
  std::string fingerprint;
};

/// Starts a fetch for the address (white space around it removed) and returns at once.
void fetch_host_key(NetHandle& handle, std::string_view addr);

/// The key in a relay's reply: the body after the head, trimmed, as 32 bytes of base64url;
/// "that address isn't a Velmora session" otherwise. The status line isn't looked at.
Result<FetchedKey, std::string> key_from_reply(std::string_view reply);

/// True when `addr` may go into the request's Host line: no control character and no space.
bool is_safe_host_text(std::string_view addr);

}  // namespace velmora
