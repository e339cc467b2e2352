#include "files/file_hash.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/fatal.hpp"
#include "files/folder_chain.hpp"

namespace velmora {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

DigestContext new_sha256() {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fatal("sha-256 context");
  return ctx;
}

void update(EVP_MD_CTX* ctx, const std::uint8_t* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx, data, size) != 1) fatal("sha-256 update");
}

FileHash finish(EVP_MD_CTX* ctx) {
  FileHash out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &size) != 1 || size != out.size()) {
    fatal("sha-256 final");
  }
  return out;
}

}  // namespace

Result<FileHash, FileError> hash_open_file(int fd, std::span<std::uint8_t> buffer) {
  auto ctx = new_sha256();
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected(os_file_error(errno));
    if (got == 0) return finish(ctx.get());
    update(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
}

Result<FileHash, FileError> hash_file(const std::filesystem::path& file) {
  struct stat st {};
  auto fd = open_regular(file, st);
  if (!fd) return unexpected(fd.error());
  std::vector<std::uint8_t> buffer(hash_buffer_bytes);
  return hash_open_file(fd->get(), buffer);
}

FileHash hash_bytes(std::span<const std::uint8_t> bytes) {
  auto ctx = new_sha256();
  update(ctx.get(), bytes.data(), bytes.size());
  return finish(ctx.get());
}

}  // namespace velmora
