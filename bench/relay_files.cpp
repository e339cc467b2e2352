// Moves one large file through a relay on 127.0.0.1 with real clients: a download in 1 MiB
// pieces (paced by the peer's outbox) and an upload (written, hashed and moved into place).
// Arguments: file size in MiB (default 64).

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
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

// Runs `work` on `executor` and blocks the calling thread on the future until it finishes, so it
// needs the io threads started in main to make progress. An exception thrown by the work is
// rethrown by get(). The result passes through std::optional inside the coroutine and is
// dereferenced once it is back.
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
  // Counts payload bytes only. If the connection ends first, the count so far is returned, and
  // main reports that as a failure by comparing it with the file size.
  std::uint64_t received = 0;
  while (true) {
    auto message = co_await velmora::receive_message(receiver);
    if (!message) co_return received;
    // Other server messages arriving meanwhile are skipped.
    auto* piece = std::get_if<velmora::server::FileData>(&*message);
    if (!piece) continue;
    received += piece->data.size();
    // A piece ends the file when it reaches the total. For a 64 MiB file, the piece at offset 63
    // MiB holding 1 MiB reaches 64 MiB.
    if (piece->offset + piece->data.size() >= piece->total) co_return received;
  }
}

// Sends the file in 1 MiB pieces, then waits for the answer to a ping sent after them.
net::awaitable<bool> send_file(velmora::Joined& joined, const std::vector<std::uint8_t>& content,
                               const velmora::Hash32& hash) {
  // Every PutFile carries the whole file's hash and total size. The last piece may be shorter: 2.5
  // MiB goes as 1, 1 and 0.5 MiB. Empty content sends no piece, only the ping.
  constexpr std::size_t piece = 1048576;
  for (std::size_t offset = 0; offset < content.size(); offset += piece) {
    auto end = std::min(content.size(), offset + piece);
    velmora::client::PutFile put{"upload.bin", hash, offset, content.size(),
                                 velmora::Bytes(content.begin() + offset, content.begin() + end)};
    if (!co_await velmora::send_message(joined.sender, put)) co_return false;
  }
  // The ping follows all the pieces, so its Pong marks the point where the relay has handled the
  // upload. A FileRefused before it fails the upload.
  if (!co_await velmora::send_message(joined.sender, velmora::client::Ping{1})) co_return false;
  while (true) {
    auto message = co_await velmora::receive_message(joined.receiver);
    if (!message) co_return false;
    if (std::holds_alternative<velmora::server::FileRefused>(*message)) co_return false;
    if (std::holds_alternative<velmora::server::Pong>(*message)) co_return true;
  }
}

// The small files that the second peer downloads over and over.
constexpr int small_files = 64;
// 64 files of 512 KiB, 32 MiB in all. Each is cut from the content at offset i, so the content
// must hold at least 512 KiB plus 63 bytes; the smallest size, 1 MiB, does.
constexpr std::size_t small_file_bytes = 512 * 1024;

std::string small_file_name(int i) {
  return "small/" + std::to_string(i) + ".bin";
}

/// When each of the second peer's downloads completed, and how many bytes it brought.
struct Arrival {
  Clock::time_point at;
  std::uint64_t bytes;
};

// Keeps four small-file downloads asked for at all times until `stop`; records each arrival.
net::awaitable<bool> keep_downloading(velmora::Joined& joined, const std::atomic<bool>& stop,
                                      std::vector<Arrival>& arrivals) {
  // `waiting` counts requests not yet answered. After `stop`, no new request is sent, but the loop
  // still drains the ones outstanding, so the connection is left with nothing pending.
  constexpr int outstanding = 4;
  int next = 0;
  // Messages are named before they are awaited: GCC 12 may destroy a temporary made inside a
  // co_await expression twice.
  for (; next < outstanding; ++next) {
    const velmora::ClientMessage request = velmora::client::GetFile{small_file_name(next)};
    if (!co_await velmora::send_message(joined.sender, request)) co_return false;
  }
  int waiting = outstanding;
  while (waiting > 0) {
    auto message = co_await velmora::receive_message(joined.receiver);
    if (!message) co_return false;
    auto* piece = std::get_if<velmora::server::FileData>(&*message);
    if (!piece) continue;
    if (piece->offset + piece->data.size() < piece->total) continue;
    // A whole file is recorded at the moment its last piece arrives, with its total size.
    arrivals.push_back({Clock::now(), piece->total});
    --waiting;
    if (stop.load()) continue;
    const velmora::ClientMessage request =
        velmora::client::GetFile{small_file_name(next++ % small_files)};
    if (!co_await velmora::send_message(joined.sender, request)) co_return false;
    ++waiting;
  }
  co_return true;
}

// MiB per second of the arrivals within [from, to).
double rate_between(const std::vector<Arrival>& arrivals, Clock::time_point from,
                    Clock::time_point to) {
  // A file counts only in the window where it completed. Three 512 KiB arrivals in a 1.5 s window
  // give 1.5 MiB / 1.5 s = 1.0 MiB/s.
  std::uint64_t bytes = 0;
  for (const auto& arrival : arrivals) {
    if (arrival.at >= from && arrival.at < to) bytes += arrival.bytes;
  }
  const double seconds = std::chrono::duration<double>(to - from).count();
  return seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0;
}

// Sends every piece but the last; the caller times the last one.
net::awaitable<bool> send_all_but_last(velmora::Joined& joined,
                                       const std::vector<std::uint8_t>& content,
                                       const velmora::Hash32& hash, std::size_t last) {
  constexpr std::size_t piece = 1048576;
  // `last` must be a multiple of the piece size, because each piece here is taken whole. For 64
  // MiB, last is 63 MiB, and 63 pieces go at offsets 0 to 62 MiB.
  for (std::size_t offset = 0; offset < last; offset += piece) {
    velmora::client::PutFile put{
        "upload.bin", hash, offset, content.size(),
        velmora::Bytes(content.begin() + offset, content.begin() + offset + piece)};
    if (!co_await velmora::send_message(joined.sender, put)) co_return false;
  }
  co_return true;
}

// Sends the last piece and a ping, and waits for the pong: the relay has then finished the
// upload (hash, backup, move).
net::awaitable<bool> send_last(velmora::Joined& joined, const std::vector<std::uint8_t>& content,
                               const velmora::Hash32& hash, std::size_t last) {
  // The last piece runs from `last` to the end. Its own ping number separates its Pong from the
  // first upload's.
  velmora::client::PutFile put{"upload.bin", hash, last, content.size(),
                               velmora::Bytes(content.begin() + last, content.end())};
  if (!co_await velmora::send_message(joined.sender, put)) co_return false;
  if (!co_await velmora::send_message(joined.sender, velmora::client::Ping{2})) co_return false;
  while (true) {
    auto message = co_await velmora::receive_message(joined.receiver);
    if (!message) co_return false;
    if (std::holds_alternative<velmora::server::FileRefused>(*message)) co_return false;
    if (std::holds_alternative<velmora::server::Pong>(*message)) co_return true;
  }
}

}  // namespace

// The order is: download the large file, upload it, then measure a second peer's small downloads,
// first alone and then while a changed upload's final piece is finished. The exit code is 0 only
// if every step succeeded and the download brought exactly the file's size.
int main(int argc, char** argv) {
  using namespace velmora::bench;
  constexpr Usage usage{"velmora-bench-relay-files", "[MEBIBYTES]"};
  answer_help(usage, argc, argv);
  at_most(usage, argc, 1);
  // 1 to 512 MiB, 64 by default.
  const std::size_t mib = argc > 1 ? count_argument(usage, argv[1], "MEBIBYTES", 1, 512) : 64;
  std::string pattern = fs::temp_directory_path() / "velmora-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX of `pattern` in place, so `root` is the directory that was
  // created.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  std::vector<std::uint8_t> content(mib * 1048576);
  // Each byte is the low 8 bits of i*31; byte 9, for example, is 279 - 256 = 23.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
  {
    std::ofstream out(root / "big.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  fs::create_directories(root / "small");
  for (int i = 0; i < small_files; ++i) {
    std::ofstream out(root / small_file_name(i), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()) + i,
              static_cast<std::streamsize>(small_file_bytes));
  }

  net::io_context io;
  // The guard keeps io.run() from returning while no work is queued, before the first session
  // starts.
  auto guard = net::make_work_guard(io);
  auto keys = velmora::generate_host_keypair();
  auto secret = velmora::random_bytes_32();
  auto relay = velmora::relay_new("Bench", secret, keys, io.get_executor());
  velmora::set_admission_switches(*relay, false, false);
  auto server = velmora::start_relay(relay, "127.0.0.1", 0);
  if (!server || !velmora::share_project_folder(relay, root)) return 1;
  std::vector<std::thread> threads;
  // Two threads run the relay and the clients, while main blocks in `run`.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  velmora::JoinRequest request;
  request.url = "ws://127.0.0.1:" + std::to_string(server->endpoint.port()) + "/";
  request.host_key = keys.public_key;
  request.secret = secret;
  request.name = "Bench";
  auto joined = run(io.get_executor(), velmora::connect_session(request));
  if (!joined) return 1;

  // Download time covers sending the request as well as receiving every piece.
  auto start = Clock::now();
  if (!run(io.get_executor(),
           velmora::send_message(joined->sender, velmora::client::GetFile{"big.bin"}))) {
    return 1;
  }
  auto received = run(io.get_executor(), receive_file(joined->receiver));
  double down = seconds_since(start);
  std::printf("download: %zu MiB in %.3f s = %.1f MiB/s (%llu bytes)\n", mib, down, mib / down,
              static_cast<unsigned long long>(received));

  velmora::Hash32 hash = velmora::hash_bytes(content);
  start = Clock::now();
  bool sent = run(io.get_executor(), send_file(*joined, content, hash));
  double up = seconds_since(start);
  std::printf("upload:   %zu MiB in %.3f s = %.1f MiB/s (%s)\n", mib, up, mib / up,
              sent ? "accepted" : "FAILED");

  // The second peer's downloads, alone and while the first peer's upload finishes.
  auto other = run(io.get_executor(), velmora::connect_session(request));
  if (!other) return 1;
  std::atomic<bool> stop{false};
  std::vector<Arrival> arrivals;
  // The downloads run on the io threads while main sleeps and uploads. `arrivals` is read only
  // after downloads.get(), which orders its writes before those reads.
  auto downloads = net::co_spawn(io, keep_downloading(*other, stop, arrivals), net::use_future);
  // 300 ms of warm-up, then a 1.5 s window taken with the second peer's downloads alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it get going
  const auto alone_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto alone_to = Clock::now();
  // This is the offset of the final piece: 63 MiB for 64 MiB. The min keeps it at 0 for content of
  // 1 MiB or less.
  const std::size_t last = content.size() - std::min<std::size_t>(content.size(), 1048576);
  content[0] ^= 1;  // new content, so that the old file is backed up
  hash = velmora::hash_bytes(content);
  bool again = run(io.get_executor(), send_all_but_last(*joined, content, hash, last));
  // The contended window spans only the final piece and the relay's work up to the Pong.
  const auto finish_from = Clock::now();
  again = again && run(io.get_executor(), send_last(*joined, content, hash, last));
  const auto finish_to = Clock::now();
  // After the stop, the downloader asks for nothing new, so get() returns once its four
  // outstanding files arrive.
  stop = true;
  const bool downloaded = downloads.get();
  const double rate_alone = rate_between(arrivals, alone_from, alone_to);
  const double rate_during = rate_between(arrivals, finish_from, finish_to);
  std::printf(
      "other peer's downloads: alone %.1f MiB/s; while the upload finished (%.3f s) "
      "%.1f MiB/s = %.2f of alone (%s)\n",
      rate_alone, std::chrono::duration<double>(finish_to - finish_from).count(), rate_during,
      rate_alone > 0 ? rate_during / rate_alone : 0, again && downloaded ? "ok" : "FAILED");

  // Shutdown releases the guard and stops io before joining the threads. The blocking pool is
  // waited on before the temporary folder is removed, so that its work finishes first.
  server->stop();
  guard.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  velmora::wait_for_blocking_jobs();
  fs::remove_all(root);
  return sent && again && downloaded && received == content.size() ? 0 : 1;
}
