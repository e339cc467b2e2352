/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, either of a file read chunk by chunk,
 * of bytes in memory, or piece by piece through Sha256. The algorithm is fetched once into a
 * static, and every hashing sets up its own context on it. A failure inside OpenSSL ends the
 * program through fatal; only read errors come back as a FileError.
 */
#include "files/file_hash.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/fatal.hpp"
#include "platform/no_follow.hpp"

namespace velmora {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// SHA-256 fetched from the provider once: a context set up with EVP_sha256() looks the
// algorithm up again, under the library's locks, for every file.
const EVP_MD* sha256_algorithm() {
  // The lambda runs once under C++ static-initialisation rules, and the fetched algorithm is kept
  // for the life of the process and never freed.
  static const EVP_MD* const algorithm = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (fetched == nullptr) fatal("sha-256 algorithm");
    return fetched;
  }();
  return algorithm;
}

DigestContext new_sha256() {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_algorithm(), nullptr) != 1) {
    fatal("sha-256 context");
  }
  return ctx;
}

void update(EVP_MD_CTX* ctx, const std::uint8_t* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx, data, size) != 1) fatal("sha-256 update");
}

FileHash finish(EVP_MD_CTX* ctx) {
  FileHash out{};
  unsigned int size = 0;
  // The digest length is written into size, and any length other than FileHash's is fatal, so a
  // partly filled digest is never returned.
  if (EVP_DigestFinal_ex(ctx, out.data(), &size) != 1 || size != out.size()) {
    fatal("sha-256 final");
  }
  return out;
}

}  // namespace

Result<FileHash, FileError> hash_open_file(int fd, std::span<std::uint8_t> buffer) {
  auto ctx = new_sha256();
  while (true) {
    // Only a zero-byte read ends the loop. An empty file gives the digest of no bytes, and a read
    // error drops the partial hash.
    auto got = platform::read_some(fd, buffer);
    if (!got) return unexpected(got.error());
    if (*got == 0) return finish(ctx.get());
    update(ctx.get(), buffer.data(), *got);
  }
}

Result<FileHash, FileError> hash_file(const std::filesystem::path& file) {
  auto opened = platform::open_regular(file);
  if (!opened) return unexpected(opened.error());
  std::vector<std::uint8_t> buffer(hash_buffer_bytes);
  return hash_open_file(opened->fd.get(), buffer);
}

Sha256::Sha256() : ctx_(new_sha256().release()) {}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) fatal("sha-256 update");
}

FileHash Sha256::finish() {
  FileHash out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size()) {
    fatal("sha-256 final");
  }
  // Setting the context up again after finishing lets the same Sha256 go on with new content; a
  // finished context would otherwise refuse further updates.
  if (EVP_DigestInit_ex(ctx_.get(), sha256_algorithm(), nullptr) != 1) fatal("sha-256 context");
  return out;
}

FileHash hash_bytes(std::span<const std::uint8_t> bytes) {
  auto ctx = new_sha256();
  update(ctx.get(), bytes.data(), bytes.size());
  return finish(ctx.get());
}

}  // namespace velmora
