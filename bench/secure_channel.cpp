// Throughput of every public sending and receiving path of SecureChannel against bare OpenSSL
// ChaCha20-Poly1305 sealing or opening the same bytes in one piece with a reused context, at
// 64 KiB and 1 MiB messages; each row gives the path's ratio to the bare cipher's direction.
// Both open batches of messages sealed beforehand, so both read ciphertext equally far from
// the cache.
// Usage: velmora-bench-secure-channel [seconds per case, default 1]

#include <openssl/evp.h>

#include <algorithm>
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

// Opening needs frames sealed in order: `prepare` seals a batch of messages (not timed), `open`
// opens one message of it (timed), until `seconds` of opening have passed. The first batch
// only warms up.
constexpr std::size_t opening_batch = 16;
double measure_opening(double seconds, std::size_t bytes, const std::function<void()>& prepare,
                       const std::function<void(std::size_t)>& open) {
  std::chrono::duration<double> elapsed{};
  std::size_t runs = 0;
  bool warm = false;
  while (elapsed.count() < seconds) {
    prepare();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < opening_batch; ++i) open(i);
    if (warm) {
      elapsed += Clock::now() - start;
      runs += opening_batch;
    }
    warm = true;
  }
  return static_cast<double>(bytes) * static_cast<double>(runs) / elapsed.count();
}

struct BareCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  unsigned char key[32] = {1};
  unsigned char iv[12] = {};
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> opened;
  // Messages sealed for opening, as many as the channel opens between its sealing batches, so
  // that both open ciphertext that has been out of the cache as long.
  std::vector<std::vector<std::uint8_t>> batch;
  ~BareCipher() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

void bare_seal(BareCipher& bare, const std::vector<std::uint8_t>& message) {
  const int n = static_cast<int>(message.size());
  int len = 0;
  ++bare.iv[4];
  if (EVP_CipherInit_ex2(bare.ctx, bare.cipher, bare.key, bare.iv, 1, nullptr) != 1 ||
      EVP_CipherUpdate(bare.ctx, bare.sealed.data(), &len, message.data(), n) != 1 ||
      EVP_CipherFinal_ex(bare.ctx, bare.sealed.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(bare.ctx, EVP_CTRL_AEAD_GET_TAG, 16, bare.sealed.data() + n) != 1) {
    velmora::fatal("bare seal");
  }
}

// Opens `sealed`, n bytes and the tag, sealed under the current iv.
void bare_open(BareCipher& bare, std::vector<std::uint8_t>& sealed, std::size_t n) {
  int len = 0;
  if (EVP_CipherInit_ex2(bare.ctx, bare.cipher, bare.key, bare.iv, 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(bare.ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n) != 1 ||
      EVP_CipherUpdate(bare.ctx, bare.opened.data(), &len, sealed.data(), int(n)) != 1 ||
      EVP_CipherFinal_ex(bare.ctx, bare.opened.data() + len, &len) != 1) {
    velmora::fatal("bare open");
  }
}

struct Row {
  const char* path;
  double rate;  // message bytes per second
  double bare;  // the bare cipher's, same direction
};

// Every sending path, sealing the whole message each run.
void measure_sending(double seconds, ChannelPair& pair, const std::vector<std::uint8_t>& message,
                     double bare, std::vector<Row>& rows) {
  const std::size_t size = message.size();
  rows.push_back({"seal_message",
                  measure(seconds, size,
                          [&] {
                            if (!velmora::seal_message(pair.sender, message))
                              velmora::fatal("seal");
                          }),
                  bare});
  velmora::SealedFrames reused;
  rows.push_back({"seal_message_into",
                  measure(seconds, size,
                          [&] {
                            if (!velmora::seal_message_into(pair.sender, message, reused)) {
                              velmora::fatal("seal");
                            }
                          }),
                  bare});
  rows.push_back({"seal_frame",
                  measure(seconds, size,
                          [&] {
                            const velmora::ByteSpan all(message);
                            std::size_t at = 0;
                            do {
                              const std::size_t piece =
                                  std::min(velmora::max_piece_bytes, size - at);
                              if (!velmora::seal_frame(pair.sender, all.subspan(at, piece),
                                                       at + piece < size)) {
                                velmora::fatal("seal");
                              }
                              at += piece;
                            } while (at < size);
                          }),
                  bare});
}

// Every receiving path, opening messages sealed between the timed parts.
void measure_receiving(double seconds, ChannelPair& pair, const std::vector<std::uint8_t>& message,
                       double bare, std::vector<Row>& rows) {
  const std::size_t size = message.size();
  std::vector<velmora::SealedFrames> batch(opening_batch);
  auto prepare = [&] {
    for (auto& frames : batch) {
      if (!velmora::seal_message_into(pair.sender, message, frames)) velmora::fatal("seal");
    }
  };
  rows.push_back({"open_frame",
                  measure_opening(seconds, size, prepare,
                                  [&](std::size_t i) {
                                    for (const auto& frame : batch[i]) {
                                      auto opened = velmora::open_frame(pair.receiver, frame);
                                      if (!opened) velmora::fatal("open");
                                      if (opened->has_value() && (*opened)->size() != size)
                                        velmora::fatal("size");
                                    }
                                  }),
                  bare});
  rows.push_back({"open_frame_view",
                  measure_opening(seconds, size, prepare,
                                  [&](std::size_t i) {
                                    for (const auto& frame : batch[i]) {
                                      auto opened = velmora::open_frame_view(pair.receiver, frame);
                                      if (!opened) velmora::fatal("open");
                                      if (opened->has_value() && (*opened)->size() != size)
                                        velmora::fatal("size");
                                    }
                                  }),
                  bare});
}

void measure_size(double seconds, std::size_t size) {
  std::vector<std::uint8_t> message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  ChannelPair pair = connect();
  BareCipher bare;
  bare.sealed.resize(size + 16);
  bare.opened.resize(size);
  const double bare_sealing = measure(seconds, size, [&] { bare_seal(bare, message); });
  bare.batch.resize(opening_batch);
  const double bare_opening = measure_opening(
      seconds, size,
      [&] {
        bare_seal(bare, message);  // copies at separate addresses, all under the current iv
        for (auto& sealed : bare.batch) sealed = bare.sealed;
      },
      [&](std::size_t i) { bare_open(bare, bare.batch[i], size); });
  std::vector<Row> rows;
  measure_sending(seconds, pair, message, bare_sealing, rows);
  ChannelPair fresh = connect();  // the receiver opens only what its own sender sealed
  measure_receiving(seconds, fresh, message, bare_opening, rows);
  const char* label = size == 65536 ? "64 KiB" : "1 MiB";
  std::printf("%-8s %-18s %12.1f %7s\n", label, "bare seal", bare_sealing / 1e6, "1.00");
  std::printf("%-8s %-18s %12.1f %7s\n", label, "bare open", bare_opening / 1e6, "1.00");
  for (const Row& row : rows) {
    std::printf("%-8s %-18s %12.1f %7.2f\n", label, row.path, row.rate / 1e6, row.rate / row.bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  constexpr Usage usage{"velmora-bench-secure-channel", "[SECONDS]"};
  answer_help(usage, argc, argv);
  at_most(usage, argc, 1);
  const double seconds = argc > 1 ? seconds_argument(usage, argv[1], "SECONDS", 3600) : 1.0;
  std::printf("%-8s %-18s %12s %7s\n", "message", "path", "MB/s", "ratio");
  for (std::size_t size : {std::size_t{64} * 1024, std::size_t{1024} * 1024}) {
    measure_size(seconds, size);
  }
  std::fflush(stdout);
  return 0;
}
