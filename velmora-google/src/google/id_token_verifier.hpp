#pragma once
// Google's ID-token check in the shape the relay takes (`IdTokenVerifier`).

#include <memory>

#include "crypto/id_token_check.hpp"

namespace velmora::google {

class GoogleKeyCache;

/// A verifier over `cache`: a token passes when GoogleKeyCache::verify accepts it (which also
/// demands a verified e-mail); the identity carries its e-mail and name.
IdTokenVerifier google_token_verifier(std::shared_ptr<const GoogleKeyCache> cache);

}  // namespace velmora::google
