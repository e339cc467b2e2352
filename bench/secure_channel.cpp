// Throughput of every public sending and receiving path of SecureChannel against bare OpenSSL
// ChaCha20-Poly1305 sealing or opening the same bytes in one piece with a reused context, at
// 64 KiB and 1 MiB messages; each row gives the path's ratio to the bare cipher's direction.
// Each path runs by turns with the bare cipher, so that both meet the same load; both open
// batches of messages sealed beforehand, so both read ciphertext equally far from the cache.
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

// One step of a path: does one unit of work and returns the seconds of it that count (an
// opening step first seals what it opens, untimed).
using Step = std::function<double()>;

// The seconds `work` takes.
double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Rates {
  double path = 0;  // bytes per second
  double bare = 0;
};

// Runs `path` and `bare` by turns, in slices of a twentieth of `seconds`, until each has run
// for `seconds`, so that on a busy machine both meet the same load; `bytes` per step.
Rates alternate(double seconds, std::size_t bytes, const Step& path, const Step& bare) {
  path();  // warm caches and the allocator
  bare();
  double path_seconds = 0;
  double bare_seconds = 0;
  std::size_t path_steps = 0;
  std::size_t bare_steps = 0;
  const double slice = seconds / 20;
  while (path_seconds < seconds || bare_seconds < seconds) {
    for (const double until = path_seconds + slice; path_seconds < until; ++path_steps) {
      path_seconds += path();
    }
    for (const double until = bare_seconds + slice; bare_seconds < until; ++bare_steps) {
      bare_seconds += bare();
    }
  }
  const auto b = static_cast<double>(bytes);
  return {b * static_cast<double>(path_steps) / path_seconds,
          b * static_cast<double>(bare_steps) / bare_seconds};
}

// Opening needs frames sealed in order: an opening step seals a batch of messages, then opens
// them all (timed).
constexpr std::size_t opening_batch = 16;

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
  Rates rates;  // the path's and the bare cipher's in the same direction, run by turns
};

// Every sending path, sealing the whole message each step.
void measure_sending(double seconds, ChannelPair& pair, const std::vector<std::uint8_t>& message,
                     BareCipher& bare, std::vector<Row>& rows) {
  const std::size_t size = message.size();
  const Step bare_step = [&] { return timed([&] { bare_seal(bare, message); }); };
  auto row = [&](const char* path, const std::function<void()>& seal) {
    rows.push_back({path, alternate(
                              seconds, size, [&] { return timed(seal); }, bare_step)});
  };
  row("seal_message", [&] {
    if (!velmora::seal_message(pair.sender, message)) velmora::fatal("seal");
  });
  velmora::SealedFrames reused;
  row("seal_message_into", [&] {
    if (!velmora::seal_message_into(pair.sender, message, reused)) velmora::fatal("seal");
  });
  row("seal_frame", [&] {
    const velmora::ByteSpan all(message);
    std::size_t at = 0;
    do {
      const std::size_t piece = std::min(velmora::max_piece_bytes, size - at);
      if (!velmora::seal_frame(pair.sender, all.subspan(at, piece), at + piece < size)) {
        velmora::fatal("seal");
      }
      at += piece;
    } while (at < size);
  });
}

// Every receiving path, opening batches of messages sealed just before; the bare cipher opens
// as many copies of one sealed message, so both read ciphertext equally far from the cache.
void measure_receiving(double seconds, ChannelPair& pair, const std::vector<std::uint8_t>& message,
                       BareCipher& bare, std::vector<Row>& rows) {
  const std::size_t size = message.size();
  bare.batch.resize(opening_batch);
  const Step bare_step = [&] {
    bare_seal(bare, message);  // copies at separate addresses, all under the current iv
    for (auto& sealed : bare.batch) sealed = bare.sealed;
    return timed([&] {
      for (auto& sealed : bare.batch) bare_open(bare, sealed, size);
    });
  };
  std::vector<velmora::SealedFrames> batch(opening_batch);
  auto row = [&](const char* path, const std::function<void(const velmora::SealedFrames&)>& open) {
    const Step step = [&] {
      for (auto& frames : batch) {
        if (!velmora::seal_message_into(pair.sender, message, frames)) velmora::fatal("seal");
      }
      return timed([&] {
        for (const auto& frames : batch) open(frames);
      });
    };
    rows.push_back({path, alternate(seconds, size * opening_batch, step, bare_step)});
  };
  row("open_frame", [&](const velmora::SealedFrames& frames) {
    for (velmora::ByteSpan frame : frames) {
      auto opened = velmora::open_frame(pair.receiver, frame);
      if (!opened) velmora::fatal("open");
      if (opened->has_value() && (*opened)->size() != size) velmora::fatal("size");
    }
  });
  row("open_frame_view", [&](const velmora::SealedFrames& frames) {
    for (velmora::ByteSpan frame : frames) {
      auto opened = velmora::open_frame_view(pair.receiver, frame);
      if (!opened) velmora::fatal("open");
      if (opened->has_value() && (*opened)->size() != size) velmora::fatal("size");
    }
  });
}

// The mean bare rate of rows [from, to).
double mean_bare(const std::vector<Row>& rows, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += rows[i].rates.bare;
  return sum / static_cast<double>(to - from);
}

void measure_size(double seconds, std::size_t size) {
  std::vector<std::uint8_t> message(size);
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  ChannelPair pair = connect();
  BareCipher bare;
  bare.sealed.resize(size + 16);
  bare.opened.resize(size);
  std::vector<Row> rows;
  measure_sending(seconds, pair, message, bare, rows);
  const std::size_t sending_rows = rows.size();
  ChannelPair fresh = connect();  // the receiver opens only what its own sender sealed
  measure_receiving(seconds, fresh, message, bare, rows);
  const char* label = size == 65536 ? "64 KiB" : "1 MiB";
  std::printf("%-8s %-18s %12.1f %7s\n", label, "bare seal", mean_bare(rows, 0, sending_rows) / 1e6,
              "1.00");
  std::printf("%-8s %-18s %12.1f %7s\n", label, "bare open",
              mean_bare(rows, sending_rows, rows.size()) / 1e6, "1.00");
  for (const Row& row : rows) {
    std::printf("%-8s %-18s %12.1f %7.2f\n", label, row.path, row.rates.path / 1e6,
                row.rates.path / row.rates.bare);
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
