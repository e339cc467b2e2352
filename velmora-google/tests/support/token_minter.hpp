#pragma once
// ID tokens minted in tests: RSA keys made at run time, their JWK sets, and tokens signed with
// them (or with HS256, or not at all).

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc4648.hpp"

namespace velmora::testing {

inline std::string b64url(std::string_view text) {
  return base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// A 2048-bit RSA key pair made for one test process.
class TestRsaKey {
 public:
  TestRsaKey() : key_(EVP_RSA_gen(2048)) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }
  ~TestRsaKey() { EVP_PKEY_free(key_); }
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;

  /// The public key as a JWK with key id `kid`.
  std::string jwk(std::string_view kid) const {
    return R"({"kty":"RSA","alg":"RS256","use":"sig","kid":")" + std::string(kid) + R"(","n":")" +
           component(OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" + component(OSSL_PKEY_PARAM_RSA_E) +
           R"("})";
  }

  /// The RSASSA-PKCS1-v1_5 SHA-256 signature of `text`.
  std::string sign(std::string_view text) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    std::string out;
    if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key_, nullptr) == 1 &&
        EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) == 1) {
      out.resize(size);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size());
      out.resize(size);
    }
    EVP_MD_CTX_free(ctx);
    return out;
  }

 private:
  std::string component(const char* name) const {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &n);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    BN_free(n);
    return base64url_encode(bytes);
  }

  EVP_PKEY* key_;
};

/// Two keys shared by every test of the program: making one takes a moment.
inline const TestRsaKey& first_test_key() {
  static const TestRsaKey key;
  return key;
}
inline const TestRsaKey& second_test_key() {
  static const TestRsaKey key;
  return key;
}

/// {"keys":[...]} of the given JWKs.
inline std::string jwk_set(const std::vector<std::string>& jwks) {
  std::string out = R"({"keys":[)";
  for (std::size_t i = 0; i < jwks.size(); ++i) out += (i ? "," : "") + jwks[i];
  return out + "]}";
}

/// header.payload.signature, signed by `key` with RS256.
inline std::string mint_rs256(const TestRsaKey& key, std::string_view header,
                              std::string_view payload) {
  std::string signed_text = b64url(header) + "." + b64url(payload);
  return signed_text + "." + b64url(key.sign(signed_text));
}

/// header.payload.signature with an HMAC-SHA256 signature under `secret`.
inline std::string mint_hs256(std::string_view secret, std::string_view header,
                              std::string_view payload) {
  std::string signed_text = b64url(header) + "." + b64url(payload);
  unsigned char mac[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &size);
  return signed_text + "." + b64url(std::string_view(reinterpret_cast<char*>(mac), size));
}

/// An unsigned token carrying `payload`, as the fake token endpoint hands out.
inline std::string unsigned_token(std::string_view payload) {
  return b64url(R"({"alg":"none"})") + "." + b64url(payload) + ".";
}

}  // namespace velmora::testing
