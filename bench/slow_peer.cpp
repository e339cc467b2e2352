// What a peer that doesn't read costs the host: velmora-host runs in a process of its own, and
// for S seconds a client sends 4 MiB scene operations into a scene that a peer which never reads
// has open. "echo": the sender is that peer (the relay echoes each operation back to it);
// "stalled": the sender reads its echoes and another subscriber never reads. Prints one JSON line
// per way with the host's memory at the start and at its peak, what was sent, and whether the
// relay cut the peer that doesn't read off:
// {"impl":"velmora","way":"echo","seconds":S,"ops_sent":N,"host_start_rss_kb":..,
//  "host_peak_rss_kb":..,"cut_off":true}
// Usage: velmora-bench-slow-peer [--seconds S] [--host PROGRAM]
//   S seconds of sending (default 10), PROGRAM the velmora-host to run (the one beside this
//   program by default).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "host_process.hpp"
#include "raw_peer.hpp"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::bench::RawPeer;

constexpr velmora::bench::Usage usage{"velmora-bench-slow-peer", "[--seconds S] [--host PROGRAM]"};
const std::string scene_path = "res://big.tscn";
/// The largest scene operation the relay takes.
constexpr std::size_t op_bytes = 4 * 1024 * 1024;

struct Options {
  double seconds = 10;
  std::filesystem::path host;
};

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  options.host = host_beside_this_program();
  for_each_option(usage, argc, argv, {"--seconds", "--host"},
                  [&](std::string_view flag, const char* value) {
                    if (flag == "--seconds") {
                      options.seconds = seconds_argument(usage, value, "--seconds", 3600);
                    } else {
                      options.host = value;
                    }
                  });
  return options;
}

template <class T>
T wait(std::future<T> future) {
  if (future.wait_for(60s) != std::future_status::ready) velmora::fatal("bench step hung");
  return future.get();
}

// Joins and opens the scene; false when either fails.
net::awaitable<bool> join_scene(RawPeer& peer, const velmora::bench::HostRun& host,
                                std::string name) {
  if (!co_await velmora::bench::join_relay(peer, host.port, host.keys.public_key, host.secret,
                                           std::move(name))) {
    co_return false;
  }
  // Named: GCC 12 may destroy a temporary made inside a co_await expression twice.
  const velmora::ClientMessage open = velmora::client::SceneOpen{scene_path, std::nullopt};
  if (!co_await velmora::bench::send_sealed(peer, open)) co_return false;
  co_return (co_await velmora::bench::receive_until<velmora::server::SceneReady>(peer)).has_value();
}

// Sends operations until the time is up or the connection fails; gives how many went.
net::awaitable<std::size_t> send_ops(RawPeer& peer, Clock::time_point until) {
  velmora::ClientMessage message =
      velmora::client::SceneOp{scene_path, 0, velmora::Bytes(op_bytes, 0x5a)};
  std::size_t sent = 0;
  while (Clock::now() < until) {
    std::get<velmora::client::SceneOp>(message).id = static_cast<std::uint32_t>(sent);
    if (!co_await velmora::bench::send_sealed(peer, message)) break;
    ++sent;
  }
  co_return sent;
}

void run_way(const Options& options, const std::string& way) {
  velmora::bench::HostRun host;
  if (auto failed = host.start(options.host, std::nullopt)) velmora::fatal(*failed);
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  const long start_rss = host.peak_rss_kb();
  auto sender = std::make_unique<RawPeer>(io.get_executor());
  auto stalled = std::make_unique<RawPeer>(io.get_executor());
  if (!wait(net::co_spawn(io, join_scene(*sender, host, "Sender"), net::use_future))) {
    velmora::fatal("the sender couldn't join");
  }
  std::atomic<std::uint64_t> echoes{0};
  if (way == "stalled") {
    if (!wait(net::co_spawn(io, join_scene(*stalled, host, "Stalled"), net::use_future))) {
      velmora::fatal("the stalled peer couldn't join");
    }
    net::co_spawn(io, velmora::bench::count_frames(*sender, echoes), net::detached);
  }
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.seconds));
  const std::size_t sent = wait(net::co_spawn(io, send_ops(*sender, until), net::use_future));
  // The peer that doesn't read is the sender itself, or the stalled one: see whether the
  // relay let it go. A closed connection reads to its end at once.
  RawPeer& slow = way == "stalled" ? *stalled : *sender;
  auto probe = [&]() -> net::awaitable<bool> {
    auto& socket = boost::beast::get_lowest_layer(slow.ws).socket();
    std::vector<std::uint8_t> chunk(1 << 20);
    const auto limit = Clock::now() + 30s;
    while (Clock::now() < limit) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), velmora::use_tuple);
      if (ec) co_return true;
    }
    co_return false;
  };
  const bool cut_off = wait(net::co_spawn(io, probe(), net::use_future));
  std::printf(
      "{\"impl\":\"velmora\",\"way\":\"%s\",\"seconds\":%g,\"ops_sent\":%zu,"
      "\"host_start_rss_kb\":%ld,\"host_peak_rss_kb\":%ld,\"cut_off\":%s}\n",
      way.c_str(), options.seconds, sent, start_rss, host.peak_rss_kb(),
      cut_off ? "true" : "false");
  std::fflush(stdout);
  io.stop();
  thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  spdlog::set_level(spdlog::level::off);
  run_way(options, "echo");
  run_way(options, "stalled");
  return 0;
}
