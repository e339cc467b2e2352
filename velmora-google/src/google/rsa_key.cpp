/*
 * Keeps an OpenSSL EVP_PKEY behind RsaPublicKey's Handle, so callers never see OpenSSL types.
 * from_components turns big-endian modulus and exponent bytes into BIGNUMs, passes them through an
 * OSSL_PARAM build into EVP_PKEY_fromdata, and then checks the numbers OpenSSL takes unchecked.
 * verify_rs256 checks PKCS#1 v1.5 SHA-256 signatures with the stored key. Each OpenSSL object sits
 * in a unique_ptr with its own deleter, so every early return frees what was made so far.
 */
#include "google/rsa_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace velmora::google {
namespace {

struct BignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// BN_bin2bn reads the bytes big-endian and gives null on failure; the caller checks for null.
std::unique_ptr<BIGNUM, BignumFree> bignum(std::span<const std::uint8_t> bytes) {
  return std::unique_ptr<BIGNUM, BignumFree>(
      BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

struct RsaPublicKey::Handle {
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_free accepts null, so a Handle whose key never loaded is freed harmlessly.
  ~Handle() { EVP_PKEY_free(key); }
};

RsaPublicKey::RsaPublicKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RsaPublicKey::~RsaPublicKey() = default;

Result<std::shared_ptr<const RsaPublicKey>, std::string> RsaPublicKey::from_components(
    std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent) {
  auto n = bignum(modulus);
  auto e = bignum(exponent);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return unexpected(std::string("couldn't read the RSA key"));
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  auto handle = std::make_unique<Handle>();
  // With the public-key selection, EVP_PKEY_fromdata writes the new key into handle->key, which
  // the Handle then owns.
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &handle->key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return unexpected(std::string("couldn't read the RSA key"));
  }
  // An RSA key needs an odd modulus and an exponent above 1; OpenSSL takes others as they are.
  if (!BN_is_odd(n.get()) || BN_num_bits(e.get()) < 2) {
    return unexpected(std::string("the RSA key is malformed"));
  }
  // The constructor is private, so make_shared can't reach it and new is used.
  return std::shared_ptr<const RsaPublicKey>(new RsaPublicKey(std::move(handle)));
}

bool RsaPublicKey::verify_rs256(std::string_view signed_text,
                                std::span<const std::uint8_t> signature) const {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  // For an RSA key, verification defaults to PKCS#1 v1.5 padding, which makes this RS256.
  if (!context || EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr,
                                          handle_->key, nullptr) != 1) {
    return false;
  }
  // Only 1 means a valid signature; 0 and negative error values both give false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_text.data()),
                          signed_text.size()) == 1;
}

}  // namespace velmora::google
