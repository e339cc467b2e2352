// First synchronisation of a project folder through a relay on 127.0.0.1: the relay shares
// --from, one client fills --into (empty) through FileSync over a real connection, both trees
// are compared by SHA-256, then a rescan of the unchanged folder is timed. Prints one JSON line:
// {"impl":"velmora","files":N,"bytes":B,"first_sync_ms":T,"mib_per_s":R,"rescan_ms":S,
//  "peak_rss_kb":K,"ok":true}
// Usage: velmora-bench-filesync --from DIR --into DIR
// Without arguments it makes its two standard trees in a temporary folder (one file of 256 MiB;
// 10,000 files of 1 to 8 KiB) and runs each.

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
#include <utility>
#include <vector>

#include "bench_args.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "file_sync_client.hpp"
#include "files/scan.hpp"
#include "peak_rss.hpp"
#include "relay/blocking_pool.hpp"
#include "relay/intake.hpp"
#include "relay/policy.hpp"
#include "relay/shared_folder.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Threads running the relay and the client's connection; the file work runs on the caller's.
constexpr int io_threads = 3;

struct Figures {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  double first_sync_ms = 0;
  double rescan_ms = 0;
  bool ok = false;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The shareable files of a folder, hashed afresh (never read whole into memory).
velmora::Manifest manifest(const fs::path& root) {
  velmora::ScanCache cache;
  return velmora::manifest_of(velmora::scan_project(cache, root));
}

std::optional<velmora::Joined> join(const velmora::RelayServer& server,
                                    const velmora::HostKeypair& keys,
                                    const velmora::Bytes32& secret, net::io_context& io) {
  velmora::JoinRequest request;
  request.url = "ws://127.0.0.1:" + std::to_string(server.endpoint.port()) + "/";
  request.host_key = keys.public_key;
  request.secret = secret;
  request.name = "Bench";
  auto attempt = [](velmora::JoinRequest r)
      -> net::awaitable<std::optional<velmora::Result<velmora::Joined, velmora::ClientError>>> {
    co_return co_await velmora::connect_session(std::move(r));
  };
  auto joined = *net::co_spawn(io, attempt(request), net::use_future).get();
  if (!joined) return std::nullopt;
  return std::move(*joined);
}

Figures synchronise(const fs::path& from, const fs::path& into) {
  Figures figures;
  net::io_context io;
  auto guard = net::make_work_guard(io);
  const auto keys = velmora::generate_host_keypair();
  const auto secret = velmora::random_bytes_32();
  auto relay = velmora::relay_new("Bench", secret, keys, io.get_executor());
  velmora::set_admission_switches(*relay, false, false);
  auto server = velmora::start_relay(relay, "127.0.0.1", 0);
  if (!server || !velmora::share_project_folder(relay, from)) return figures;
  std::vector<std::thread> threads;
  for (int i = 0; i < io_threads; ++i) threads.emplace_back([&] { io.run(); });

  if (auto joined = join(*server, keys, secret, io)) {
    velmora::testing::FileSyncClient client(std::move(*joined), into);
    const auto start = Clock::now();
    client.start();
    const bool synced = client.run_until(
        [&] {
          if (client.sync.state == velmora::FileSyncState::WaitingForConfirm) client.confirm();
          return client.sync.state == velmora::FileSyncState::InStep;
        },
        600s);
    figures.first_sync_ms = ms_since(start);

    const auto shared = manifest(from);
    const auto copied = manifest(into);
    figures.files = shared.size();
    for (const auto& [path, entry] : shared) figures.bytes += entry.size;
    figures.ok = synced && shared == copied;

    const auto rescan_start = Clock::now();
    velmora::filesync_scan_and_send(client.sync);
    figures.rescan_ms = ms_since(rescan_start);
    velmora::ClientMessage unexpected;
    figures.ok = figures.ok && !velmora::filesync_next_send(client.sync, unexpected);
  }
  server->stop();
  guard.reset();
  io.stop();
  for (auto& thread : threads) thread.join();
  velmora::wait_for_blocking_jobs();
  return figures;
}

void print(const Figures& f) {
  const double seconds = f.first_sync_ms / 1000.0;
  const double mib_per_s = seconds > 0 ? static_cast<double>(f.bytes) / 1048576.0 / seconds : 0;
  std::printf(
      "{\"impl\":\"velmora\",\"files\":%zu,\"bytes\":%llu,\"first_sync_ms\":%.1f,"
      "\"mib_per_s\":%.1f,\"rescan_ms\":%.1f,\"peak_rss_kb\":%ld,\"ok\":%s}\n",
      f.files, static_cast<unsigned long long>(f.bytes), f.first_sync_ms, mib_per_s, f.rescan_ms,
      velmora::bench::peak_rss_kb(), f.ok ? "true" : "false");
  std::fflush(stdout);
}

// Writes `size` bytes of a seeded pseudo-random pattern (compressible by nothing in the path).
void write_file(const fs::path& file, std::size_t size, unsigned seed) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(std::min<std::size_t>(size, 1048576));
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : block) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  for (std::size_t written = 0; written < size; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
}

// Runs the two standard trees in a temporary folder, each in a process of its own so that each
// peak memory figure is its own.
int run_standard_trees(const char* self) {
  std::string pattern = fs::temp_directory_path() / "velmora-bench-filesync-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  write_file(base / "big" / "big.bin", 256 * 1048576, 1);
  for (int i = 0; i < 10000; ++i) {
    const auto name = "dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt";
    write_file(base / "small" / name, 1024 + static_cast<std::size_t>(i * 7919 % 7169), i);
  }
  int failed = 0;
  for (const char* tree : {"big", "small"}) {
    const auto from = base / tree;
    const auto into = base / (std::string(tree) + "-copy");
    const std::string command =
        std::string(self) + " --from '" + from.string() + "' --into '" + into.string() + "'";
    failed |= std::system(command.c_str()) != 0;
  }
  fs::remove_all(base);
  return failed;
}

constexpr velmora::bench::Usage usage{"velmora-bench-filesync", "[--from DIR --into DIR]"};

// --from (an existing folder) and --into (made when missing), both required once either is given.
std::pair<fs::path, fs::path> parse_folders(int argc, char** argv) {
  using namespace velmora::bench;
  std::optional<fs::path> from, into;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag != "--from" && flag != "--into") usage_error(usage, "unknown option " + flag);
    if (i + 1 == argc) usage_error(usage, flag + " needs a value");
    (flag == "--from" ? from : into) = argv[i + 1];
  }
  if (!from || !into) usage_error(usage, "--from and --into are both needed");
  if (!fs::is_directory(*from)) usage_error(usage, "--from must name a folder");
  return {*from, *into};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  if (argc == 1) return run_standard_trees(argv[0]);
  const auto [from, into] = parse_folders(argc, argv);
  std::error_code ignored;
  fs::create_directories(into, ignored);
  if (!fs::is_empty(into, ignored)) usage_error(usage, "--into must name an empty folder");
  const Figures figures = synchronise(from, into);
  print(figures);
  return figures.ok ? 0 : 1;
}
