/*
 * Adapts GoogleKeyCache::verify to the relay's IdTokenVerifier. The lambda keeps the cache alive
 * and, on success, moves out the e-mail (which verify_id_token guarantees is present) and the
 * name.
 */
#include "google/id_token_verifier.hpp"

#include "google/key_cache.hpp"

namespace velmora::google {

IdTokenVerifier google_token_verifier(std::shared_ptr<const GoogleKeyCache> cache) {
  return
      [cache = std::move(cache)](const std::string& token) -> Result<GoogleIdentity, std::string> {
        auto claims = cache->verify(token);
        if (!claims) return unexpected(std::move(claims.error()));
        return GoogleIdentity{std::move(*claims->email), std::move(claims->name)};
      };
}

}  // namespace velmora::google
