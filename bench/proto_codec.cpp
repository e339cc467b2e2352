// Encode and decode rates of typical relay messages, next to a bare copy of the same bytes
// (the floor for a byte-string-heavy message).
// Usage: velmora-bench-proto-codec [seconds per case, default 0.5]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "proto/messages.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velmora;

// Runs `once` until `seconds` have passed; returns runs per second.
double measure(double seconds, const std::function<void()>& once) {
  // Clock reads happen once per 16 calls so they barely weigh on the rate; the run may pass the
  // limit by up to 15 calls, and the rate uses the real elapsed time.
  std::size_t runs = 0;
  auto start = Clock::now();
  auto limit = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < limit) {
    for (int i = 0; i < 16; ++i) once();
    runs += 16;
  }
  return static_cast<double>(runs) / std::chrono::duration<double>(Clock::now() - start).count();
}

void run_case(const char* name, const ServerMessage& message, double seconds) {
  Bytes encoded = encode_server_message(message);
  // Each case adds its result to `sink`, and the check at the end reads it, so the measured work
  // can't be dropped as unused.
  std::size_t sink = 0;
  double encode_rate = measure(seconds, [&] { sink += encode_server_message(message).size(); });
  double decode_rate = measure(seconds, [&] {
    auto decoded = decode_server_message(encoded);
    if (!decoded) fatal("bench message must decode");
    sink += decoded->index();
  });
  // The baseline: copying the encoded bytes, the least work any encode or decode of this message
  // can do.
  double copy_rate = measure(seconds, [&] {
    Bytes copy(encoded.begin(), encoded.end());
    sink += copy.size();
  });
  // MB/s is messages per second times the encoded size: 65000 B at 10,000 msg/s makes 650 MB/s.
  double mb = static_cast<double>(encoded.size()) / 1e6;
  std::printf(
      "%-22s %8zu B  encode %10.0f msg/s %8.0f MB/s  decode %10.0f msg/s %8.0f MB/s  "
      "copy %8.0f MB/s\n",
      name, encoded.size(), encode_rate, encode_rate * mb, decode_rate, decode_rate * mb,
      copy_rate * mb);
  if (sink == 0) std::puts("");
}

PeerInfo peer(std::uint16_t id) {
  return {id,          "Person " + std::to_string(id), 0xE8590C, Via::Lan, "p@example.com", true,
          Role::Editor};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  constexpr Usage usage{"velmora-bench-proto-codec", "[SECONDS]"};
  answer_help(usage, argc, argv);
  at_most(usage, argc, 1);
  // Half a second per case unless given, up to 3600.
  const double seconds = argc > 1 ? seconds_argument(usage, argv[1], "SECONDS", 3600) : 0.5;
  Bytes piece(65000, 0x5A);
  Bytes update(1024, 0x11);
  Bytes presence(40, 0x22);
  server::Welcome welcome{7, {}, {}, false};
  // A roster of 32 peers, ids 1 to 32, for a Welcome of typical size.
  for (std::uint16_t id = 1; id <= 32; ++id) welcome.roster.push_back(peer(id));
  server::FilesList list{};
  // 2000 entries with distinct paths for a long list message.
  for (int i = 0; i < 2000; ++i)
    list.files.push_back({"scenes/level_" + std::to_string(i) + ".tscn", 12345, {}});

  run_case("Presence 40 B", server::Presence{3, presence}, seconds);
  run_case("DocUpdate 1 KiB", server::DocUpdate{"res://scripts/player.gd", 3, update}, seconds);
  run_case("FileData 65000 B", server::FileData{"assets/big.png", {}, 0, 1 << 20, piece}, seconds);
  run_case("Welcome 32 peers", welcome, seconds);
  run_case("FilesList 2000 files", list, seconds);
  return 0;
}
