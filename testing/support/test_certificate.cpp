/*
 * Makes a fresh P-256 key and a self-signed certificate with OpenSSL, and gives both back as PEM
 * text. `make_test_certificate` fills in the certificate, names it as its own issuer, adds its
 * extensions through `add_extension`, and signs it with SHA-256. It then writes the certificate
 * and the key into memory BIOs, which `bio_text` copies out as strings. A failed key, extension or
 * signature throws `std::runtime_error`.
 */
#include "support/test_certificate.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace velmora::testing {

namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO's buffer has no ending null, so exactly `n` bytes are copied, before the caller's
  // unique_ptr frees the BIO.
  return std::string(data, static_cast<size_t>(n));
}

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both the certificate itself, so extensions that refer to the issuer
  // resolve to this same certificate.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext || !X509_add_ext(cert, ext, -1)) throw std::runtime_error("certificate extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate make_test_certificate(const std::vector<std::string>& dns_names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("test key");
  // Versions count from zero, so 2 is X.509 v3, the first version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour ago until 24 hours ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velmora test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string alt = "IP:127.0.0.1";
  for (const auto& dns : dns_names) alt += ",DNS:" + dns;
  add_extension(cert.get(), NID_subject_alt_name, alt);
  // CA:TRUE with keyCertSign lets a client take this certificate as its own root.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("test signature");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace velmora::testing
