// Moves one large file through a relay on 127.0.0.1 with real clients: a download in 1 MiB
// pieces (paced by the peer's outbox) and an upload (written, hashed and moved into place).
// Arguments: file size in MiB (default 64).

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.hpp"
#include "client/connection.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "files/file_hash.hpp"
#include "relay/blocking_pool.hpp"
#include "relay/intake.hpp"
#include "relay/policy.hpp"
#include "relay/shared_folder.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(net::any_io_executor executor, net::awaitable<T> work) {
  auto wrapped = [](net::awaitable<T> inner) -> net::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *net::co_spawn(executor, wrapped(std::move(work)), net::use_future).get();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Receives until the whole file has come; gives the bytes received.
net::awaitable<std::uint64_t> receive_file(velmora::ClientReceiver& receiver) {
  std::uint64_t received = 0;
  while (true) {
    auto message = co_await velmora::receive_message(receiver);
    if (!message) co_return received;
    auto* piece = std::get_if<velmora::server::FileData>(&*message);
    if (!piece) continue;
    received += piece->data.size();
    if (piece->offset + piece->data.size() >= piece->total) co_return received;
  }
}

// Sends the file in 1 MiB pieces, then waits for the answer to a ping sent after them.
net::awaitable<bool> send_file(velmora::Joined& joined, const std::vector<std::uint8_t>& content,
                               const velmora::Hash32& hash) {
  constexpr std::size_t piece = 1048576;
  for (std::size_t offset = 0; offset < content.size(); offset += piece) {
    auto end = std::min(content.size(), offset + piece);
    velmora::client::PutFile put{"upload.bin", hash, offset, content.size(),
                                 velmora::Bytes(content.begin() + offset, content.begin() + end)};
    if (!co_await velmora::send_message(joined.sender, put)) co_return false;
  }
  if (!co_await velmora::send_message(joined.sender, velmora::client::Ping{1})) co_return false;
  while (true) {
    auto message = co_await velmora::receive_message(joined.receiver);
    if (!message) co_return false;
    if (std::holds_alternative<velmora::server::FileRefused>(*message)) co_return false;
    if (std::holds_alternative<velmora::server::Pong>(*message)) co_return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  constexpr Usage usage{"velmora-bench-relay-files", "[MEBIBYTES]"};
  answer_help(usage, argc, argv);
  at_most(usage, argc, 1);
  const std::size_t mib = argc > 1 ? count_argument(usage, argv[1], "MEBIBYTES", 1, 512) : 64;
  std::string pattern = fs::temp_directory_path() / "velmora-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  std::vector<std::uint8_t> content(mib * 1048576);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
  {
    std::ofstream out(root / "big.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }

  net::io_context io;
  auto guard = net::make_work_guard(io);
  auto keys = velmora::generate_host_keypair();
  auto secret = velmora::random_bytes_32();
  auto relay = velmora::relay_new("Bench", secret, keys, io.get_executor());
  velmora::set_admission_switches(*relay, false, false);
  auto server = velmora::start_relay(relay, "127.0.0.1", 0);
  if (!server || !velmora::share_project_folder(relay, root)) return 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  velmora::JoinRequest request;
  request.url = "ws://127.0.0.1:" + std::to_string(server->endpoint.port()) + "/";
  request.host_key = keys.public_key;
  request.secret = secret;
  request.name = "Bench";
  auto joined = run(io.get_executor(), velmora::connect_session(request));
  if (!joined) return 1;

  auto start = Clock::now();
  if (!run(io.get_executor(),
           velmora::send_message(joined->sender, velmora::client::GetFile{"big.bin"}))) {
    return 1;
  }
  auto received = run(io.get_executor(), receive_file(joined->receiver));
  double down = seconds_since(start);
  std::printf("download: %zu MiB in %.3f s = %.1f MiB/s (%llu bytes)\n", mib, down, mib / down,
              static_cast<unsigned long long>(received));

  auto hash = velmora::hash_bytes(content);
  start = Clock::now();
  bool sent = run(io.get_executor(), send_file(*joined, content, hash));
  double up = seconds_since(start);
  std::printf("upload:   %zu MiB in %.3f s = %.1f MiB/s (%s)\n", mib, up, mib / up,
              sent ? "accepted" : "FAILED");

  server->stop();
  guard.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  velmora::wait_for_blocking_jobs();
  fs::remove_all(root);
  return sent && received == content.size() ? 0 : 1;
}
