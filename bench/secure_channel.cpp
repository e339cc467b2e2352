// Throughput of SecureChannel (seal a message into frames, open them back) against bare OpenSSL
// ChaCha20-Poly1305 sealing and opening the same bytes in one piece with a reused context.
// Usage: velmora-bench-secure-channel [seconds per case, default 1]

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secure_channel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct ChannelPair {
  velmora::SecureChannel sender;
  velmora::SecureChannel receiver;
};

ChannelPair connect() {
  const velmora::HostKeypair keys = velmora::generate_host_keypair();
  auto initiator = velmora::noise_initiator(keys.public_key);
  auto responder = velmora::noise_params(keys.private_key);
  auto first = velmora::write_message(initiator, {});
  if (!first || !velmora::read_message(responder, *first)) velmora::fatal("handshake");
  auto second = velmora::write_message(responder, {});
  if (!second || !velmora::read_message(initiator, *second)) velmora::fatal("handshake");
  return {velmora::make_secure_channel(std::move(*velmora::into_transport(std::move(initiator)))),
          velmora::make_secure_channel(std::move(*velmora::into_transport(std::move(responder))))};
}

// Runs `once` until `seconds` have passed; returns bytes per second given `bytes` per run.
double measure(double seconds, std::size_t bytes, const std::function<void()>& once) {
  for (int i = 0; i < 3; ++i) once();  // warm caches and the allocator
  std::size_t runs = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    once();
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < seconds);
  return static_cast<double>(bytes) * static_cast<double>(runs) / elapsed.count();
}

// The plain calls: a fresh vector for every frame and for every opened message.
void channel_round_trip(ChannelPair& pair, const std::vector<std::uint8_t>& message) {
  auto frames = velmora::seal_message(pair.sender, message);
  if (!frames) velmora::fatal("seal");
  for (const auto& frame : *frames) {
    auto opened = velmora::open_frame(pair.receiver, frame);
    if (!opened) velmora::fatal("open");
    if (opened->has_value() && (*opened)->size() != message.size()) velmora::fatal("size");
  }
}

// The reusing calls: one set of frame buffers, messages read in place.
void channel_reuse_round_trip(ChannelPair& pair, velmora::SealedFrames& frames,
                              const std::vector<std::uint8_t>& message) {
  if (!velmora::seal_message_into(pair.sender, message, frames)) velmora::fatal("seal");
  for (const auto& frame : frames) {
    auto opened = velmora::open_frame_view(pair.receiver, frame);
    if (!opened) velmora::fatal("open");
    if (opened->has_value() && (*opened)->size() != message.size()) velmora::fatal("size");
  }
}

struct BareCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  unsigned char key[32] = {1};
  unsigned char iv[12] = {};
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> opened;
  ~BareCipher() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

void bare_round_trip(BareCipher& bare, const std::vector<std::uint8_t>& message) {
  const int n = static_cast<int>(message.size());
  bare.sealed.resize(message.size() + 16);
  bare.opened.resize(message.size());
  int len = 0;
  ++bare.iv[4];
  if (EVP_CipherInit_ex2(bare.ctx, bare.cipher, bare.key, bare.iv, 1, nullptr) != 1 ||
      EVP_CipherUpdate(bare.ctx, bare.sealed.data(), &len, message.data(), n) != 1 ||
      EVP_CipherFinal_ex(bare.ctx, bare.sealed.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(bare.ctx, EVP_CTRL_AEAD_GET_TAG, 16, bare.sealed.data() + n) != 1) {
    velmora::fatal("bare seal");
  }
  if (EVP_CipherInit_ex2(bare.ctx, bare.cipher, bare.key, bare.iv, 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(bare.ctx, EVP_CTRL_AEAD_SET_TAG, 16, bare.sealed.data() + n) != 1 ||
      EVP_CipherUpdate(bare.ctx, bare.opened.data(), &len, bare.sealed.data(), n) != 1 ||
      EVP_CipherFinal_ex(bare.ctx, bare.opened.data() + len, &len) != 1) {
    velmora::fatal("bare open");
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  constexpr Usage usage{"velmora-bench-secure-channel", "[SECONDS]"};
  answer_help(usage, argc, argv);
  at_most(usage, argc, 1);
  const double seconds = argc > 1 ? seconds_argument(usage, argv[1], "SECONDS", 3600) : 1.0;
  std::printf("%-8s %14s %14s %14s %8s %8s\n", "message", "channel MB/s", "reusing MB/s",
              "bare MB/s", "ratio", "reusing");
  for (std::size_t size : {std::size_t{64} * 1024, std::size_t{1024} * 1024}) {
    std::vector<std::uint8_t> message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    ChannelPair pair = connect();
    velmora::SealedFrames frames;
    BareCipher bare;
    // Each run seals and opens the message once; the figures are message bytes per second.
    const double channel = measure(seconds, size, [&] { channel_round_trip(pair, message); });
    const double reusing =
        measure(seconds, size, [&] { channel_reuse_round_trip(pair, frames, message); });
    const double raw = measure(seconds, size, [&] { bare_round_trip(bare, message); });
    std::printf("%-8s %14.1f %14.1f %14.1f %8.2f %8.2f\n", size == 65536 ? "64 KiB" : "1 MiB",
                channel / 1e6, reusing / 1e6, raw / 1e6, channel / raw, reusing / raw);
  }
  return 0;
}
