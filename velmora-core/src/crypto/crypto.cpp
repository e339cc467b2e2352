// The OpenSSL calls of the handshake and the secure channel, behind RAII handles: X25519,
// ChaCha20-Poly1305, BLAKE2s, SHA-256 and HMAC of bytes in memory, and the random generator.
// Elsewhere OpenSSL serves only what needs its own types: the streamed SHA-256 of files
// (files/file_hash.cpp), the client's TLS (client/client_socket_tls.cpp) and, in velmora-google,
// RSA keys and the HTTP client's TLS.

#include "crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "base/fatal.hpp"

namespace velmora {
namespace {

// These deleters let std::unique_ptr free each OpenSSL handle below on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Wraps 32 raw private bytes as an X25519 EVP_PKEY. OpenSSL refusing our own key is fatal, while a
// bad peer key in x25519 is only refused.
Pkey private_pkey(const Bytes32& private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!key) fatal("x25519 private key");
  return key;
}

// An algorithm fetched once and kept: freed when the program ends or when the library that
// holds it is unloaded (an editor extension is), so no fetch outlives the code that made it.
// Contexts made from it hold their own reference.
template <class T, void (*Free)(T*)>
struct Fetched {
  // The pointer stays null when the fetch failed. Because the static is built once, each caller
  // checks it and calls fatal, and the fetch is never retried.
  T* algorithm = nullptr;
  ~Fetched() { Free(algorithm); }
};

// Feeds the parts in order through one context, so {a, b} hashes the same as one span holding a
// then b. A digest that isn't 32 bytes is fatal, so only 256-bit digests may be passed.
Bytes32 digest(const EVP_MD* md, std::initializer_list<ByteSpan> parts) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) fatal("digest init");
  for (ByteSpan part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) fatal("digest update");
  }
  Bytes32 out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1 || size != 32) fatal("digest final");
  return out;
}

// The MAC algorithm is fetched once per process, and each call makes a fresh context with the hash
// named by `digest_name`. As in digest, a result that isn't 32 bytes is fatal.
Bytes32 hmac(const char* digest_name, ByteSpan key, std::initializer_list<ByteSpan> parts) {
  static const Fetched<EVP_MAC, EVP_MAC_free> mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  if (mac.algorithm == nullptr) fatal("hmac unavailable");
  MacCtx ctx(EVP_MAC_CTX_new(mac.algorithm));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      OSSL_PARAM_construct_end()};
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t no_key = 0;
  const std::uint8_t* key_data = key.empty() ? &no_key : key.data();
  if (!ctx || EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1) fatal("hmac init");
  for (ByteSpan part : parts) {
    if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) fatal("hmac update");
  }
  Bytes32 out{};
  std::size_t size = 0;
  // The output bound is out.size(), so OpenSSL never writes past the 32-byte array.
  if (EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1 || size != 32) {
    fatal("hmac final");
  }
  return out;
}

// OpenSSL's update calls take int lengths.
constexpr std::size_t max_update_bytes = 0x7fffffff;

// Noise's ChaChaPoly nonce: 32 bits of zeros, then the counter little-endian.
std::array<std::uint8_t, 12> noise_nonce(std::uint64_t n) {
  // For example, n = 1 sets iv[4] to 1 and leaves the other eleven bytes zero; n = 0x0102 gives
  // iv[4] = 0x02 and iv[5] = 0x01.
  std::array<std::uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

// An empty span returns without calling OpenSSL. RAND_priv_bytes draws from OpenSSL's private
// generator instance, which is separate from the public one.
void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    fatal("OS random number generator");
  }
}

// OpenSSL makes the key, and only its raw 32 private bytes leave this function; the EVP_PKEY is
// freed on return.
Bytes32 x25519_generate_private_key() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    fatal("keypair");
  }
  Pkey key(raw);
  Bytes32 out{};
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), out.data(), &size) != 1) fatal("keypair");
  if (size != 32) fatal("32-byte key");
  return out;
}

// Rebuilds the key from its raw private bytes and reads back the public half that OpenSSL
// computes.
Bytes32 x25519_public_key(const Bytes32& private_key) {
  Pkey key = private_pkey(private_key);
  Bytes32 out{};
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1) fatal("keypair");
  if (size != 32) fatal("32-byte key");
  return out;
}

// Failures the peer's key can cause (an unusable public key, a refused peer, a failed derive) give
// nullopt. A context that can't be set up with our own key is fatal.
std::optional<Bytes32> x25519(const Bytes32& private_key, const Bytes32& peer_public_key) {
  Pkey own = private_pkey(private_key);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), 32));
  if (!peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fatal("x25519 derive init");
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return std::nullopt;
  Bytes32 out{};
  std::size_t size = out.size();
  // OpenSSL refuses the all-zero result of a low-order peer key here.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1 || size != 32) return std::nullopt;
  // The result is checked again in constant time, so an all-zero secret is refused whatever the
  // derive call did.
  const Bytes32 zero{};
  if (CRYPTO_memcmp(out.data(), zero.data(), 32) == 0) return std::nullopt;
  return out;
}

Bytes32 blake2s(std::initializer_list<ByteSpan> parts) {
  // The algorithm is fetched by name once per process, while sha256 uses the descriptor that
  // EVP_sha256() returns.
  static const Fetched<EVP_MD, EVP_MD_free> md{EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr)};
  if (md.algorithm == nullptr) fatal("blake2s unavailable");
  return digest(md.algorithm, parts);
}

Bytes32 hmac_blake2s(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  return hmac("BLAKE2S-256", key, parts);
}

Bytes32 sha256(std::initializer_list<ByteSpan> parts) {
  return digest(EVP_sha256(), parts);
}

Bytes32 hmac_sha256(ByteSpan key, std::initializer_list<ByteSpan> parts) {
  return hmac("SHA256", key, parts);
}

// The sizes are compared openly first, so only the contents are timed evenly. Two empty spans are
// equal without reading their data pointers.
bool constant_time_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Owns the one EVP_CIPHER_CTX of an Aead. It is not copyable because two owners would free the
// same context.
struct Aead::Context {
  EVP_CIPHER_CTX* ctx = nullptr;
  Context() : ctx(EVP_CIPHER_CTX_new()) {
    static const Fetched<EVP_CIPHER, EVP_CIPHER_free> cipher{
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)};
    if (ctx == nullptr || cipher.algorithm == nullptr) fatal("chacha20-poly1305 unavailable");
    // The cipher is chosen once; each message only sets the key and the nonce.
    if (EVP_CipherInit_ex2(ctx, cipher.algorithm, nullptr, nullptr, 1, nullptr) != 1) {
      fatal("chacha20-poly1305 init");
    }
  }
  ~Context() { EVP_CIPHER_CTX_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

Aead::Aead() : ctx_(std::make_unique<Context>()) {}
Aead::~Aead() = default;
// A copy builds a new context instead of sharing the source's, because seal and open change the
// context's key and nonce.
Aead::Aead(const Aead&) : ctx_(std::make_unique<Context>()) {}
// Assignment keeps this object's own context. Every seal and open sets the key and nonce again, so
// there is no state from the source to carry over.
Aead& Aead::operator=(const Aead&) {
  return *this;
}
// A moved-from Aead has a null ctx_, and seal and open make a new context before they use it.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

// Sets the key and nonce on the reused context in encrypt mode, feeds the AD with a null output,
// then each nonempty part. The tag follows the ciphertext directly; for example, parts of 1 and 63
// bytes put the ciphertext in out[0..63] and the tag in out[64..79].
bool Aead::seal(const Bytes32& key, std::uint64_t nonce, ByteSpan ad,
                std::initializer_list<ByteSpan> plaintext, std::uint8_t* out) {
  // The AD goes to OpenSSL in one update with an int length, so longer AD is refused here.
  if (ad.size() > max_update_bytes) return false;
  if (!ctx_) ctx_ = std::make_unique<Context>();
  EVP_CIPHER_CTX* ctx = ctx_->ctx;
  const auto iv = noise_nonce(nonce);
  int len = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), 1, nullptr) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1) {
    return false;
  }
  std::size_t written = 0;
  for (ByteSpan part : plaintext) {
    if (part.empty()) continue;
    if (part.size() > max_update_bytes) return false;
    if (EVP_CipherUpdate(ctx, out + written, &len, part.data(), int(part.size())) != 1) {
      return false;
    }
    written += static_cast<std::size_t>(len);
  }
  // Final completes the Poly1305 computation, and any bytes it writes are counted before the tag
  // is placed.
  if (EVP_CipherFinal_ex(ctx, out + written, &len) != 1) return false;
  written += static_cast<std::size_t>(len);
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(aead_tag_bytes), out + written) == 1;
}

// The last 16 ciphertext bytes are the tag. The body is split between `head` and `rest`; for
// example, a 100-byte ciphertext with a 64-byte head gives a body of 84 and a rest_size of 20.
bool Aead::open(const Bytes32& key, std::uint64_t nonce, ByteSpan ad, ByteSpan ciphertext,
                std::span<std::uint8_t> head, std::uint8_t* rest) {
  // These checks run before the context is touched: the tag must be there, the head can't exceed
  // the body, and every length must fit OpenSSL's int.
  if (ciphertext.size() < aead_tag_bytes || head.size() > ciphertext.size() - aead_tag_bytes ||
      ciphertext.size() > max_update_bytes || ad.size() > max_update_bytes) {
    return false;
  }
  if (!ctx_) ctx_ = std::make_unique<Context>();
  EVP_CIPHER_CTX* ctx = ctx_->ctx;
  const std::size_t body = ciphertext.size() - aead_tag_bytes;
  const std::size_t rest_size = body - head.size();
  const auto iv = noise_nonce(nonce);
  // Zeroes whatever was decrypted, so unauthenticated plaintext doesn't stay in the caller's
  // buffers. It returns false so each failure path can end with return wipe().
  auto wipe = [&] {
    if (!head.empty()) std::memset(head.data(), 0, head.size());
    if (rest_size > 0) std::memset(rest, 0, rest_size);
    return false;
  };
  int len = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), 0, nullptr) != 1) return false;
  // The tag must be set before the final call checks it; OpenSSL copies it.
  void* tag = const_cast<std::uint8_t*>(ciphertext.data() + body);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(aead_tag_bytes), tag) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1) {
    return false;
  }
  if (!head.empty() &&
      EVP_CipherUpdate(ctx, head.data(), &len, ciphertext.data(), int(head.size())) != 1) {
    return wipe();
  }
  if (rest_size > 0 &&
      EVP_CipherUpdate(ctx, rest, &len, ciphertext.data() + head.size(), int(rest_size)) != 1) {
    return wipe();
  }
  // Final's success is what authenticates the whole message. Any bytes it writes go into this
  // scratch block and are discarded.
  std::uint8_t final_block[16];
  if (EVP_CipherFinal_ex(ctx, final_block, &len) != 1) return wipe();
  return true;
}

}  // namespace velmora
