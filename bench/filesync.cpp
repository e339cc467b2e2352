// Project files through a relay on 127.0.0.1, in either direction, over a real connection.
// Host to editor (the default): the relay shares --from, one client fills --into (empty) through
// FileSync's first synchronisation, both trees are compared by SHA-256, then a rescan of the
// unchanged folder is timed. Editor to host (--upload): the relay shares --into (empty), a
// client in step with it finds the files of --from appear in its own folder and uploads them;
// the time runs from its rescan until the relay has taken the last piece. Host to editor through
// the editor extension's own network side (--editor: its runtime and file thread, joined and
// confirmed as an editor does, events taken every millisecond): the time runs from the join
// until its first synchronisation ends; no rescan is timed. Prints one JSON line:
// {"impl":"velmora","direction":"download","files":N,"bytes":B,"first_sync_ms":T,
//  "mib_per_s":R,"rescan_ms":S,"peak_rss_kb":K,"ok":true}  ("impl":"velmora-editor" with --editor)
// Usage: velmora-bench-filesync [--upload | --editor] --from DIR --into DIR
//        velmora-bench-filesync --make-trees DIR
// --make-trees writes the two standard trees (big/: one file of 256 MiB; small/: 10,000 files of
// 1 to 8 KiB) into DIR for a side-by-side run (bench/filesync_vs_rsync.sh). Without arguments it
// makes them in a temporary folder and runs each in both directions.

#include <stdlib.h>
#include <unistd.h>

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
#include "file_sync_client.hpp"
#include "files/scan.hpp"
#include "net/net_handle.hpp"
#include "peak_rss.hpp"
#include "relay/blocking_pool.hpp"
#include "relay/intake.hpp"
#include "relay_run.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Threads running the client's connection, as many as the editor's runtime has; the client's
// file work runs on the caller's.
constexpr int client_threads = static_cast<int>(velmora::net_worker_count);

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

// Puts every file of `from` into `into` (empty) as a hard link, or as a copy where a link can't
// be made; nothing of the content is read when links work.
bool place_files(const fs::path& from, const fs::path& into) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(from, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    const fs::path target = into / fs::relative(it->path(), from);
    fs::create_directories(target.parent_path(), error);
    if (error) return false;
    fs::create_hard_link(it->path(), target, error);
    if (error) fs::copy_file(it->path(), target, error);
    if (error) return false;
  }
  return !error;
}

// The relay shares `shared`; `work` runs with the joined client whose folder is `editor_root`.
template <class Work>
Figures with_relay(const fs::path& shared, const fs::path& editor_root, Work work) {
  Figures figures;
  {
    velmora::bench::RelayRun relay;
    if (!relay.start("Bench", shared)) return figures;
    net::io_context client_io(client_threads);
    auto client_guard = net::make_work_guard(client_io);
    std::vector<std::thread> threads;
    for (int i = 0; i < client_threads; ++i) threads.emplace_back([&] { client_io.run(); });
    if (auto joined = join(*relay.server, relay.keys, relay.secret, client_io)) {
      velmora::testing::FileSyncClient client(std::move(*joined), editor_root);
      figures = work(client);
    }
    client_guard.reset();
    client_io.stop();
    for (auto& thread : threads) thread.join();
  }
  velmora::wait_for_blocking_jobs();
  return figures;
}

// After a transfer: counts the files and bytes of `source` and checks that `copy` equals it
// (and that the transfer ended, `done`).
void check_copy(const fs::path& source, const fs::path& copy, bool done, Figures& figures) {
  const auto given = manifest(source);
  figures.files = given.size();
  for (const auto& [path, entry] : given) figures.bytes += entry.size;
  figures.ok = done && given == manifest(copy);
}

// check_copy, then times a rescan of the unchanged folder, which must find nothing to send.
void check_and_rescan(velmora::testing::FileSyncClient& client, const fs::path& source,
                      const fs::path& copy, bool done, Figures& figures) {
  check_copy(source, copy, done, figures);
  const auto rescan_start = Clock::now();
  velmora::filesync_scan_and_send(client.sync);
  figures.rescan_ms = ms_since(rescan_start);
  velmora::ClientMessage unexpected;
  figures.ok = figures.ok && !velmora::filesync_next_send(client.sync, unexpected);
}

// Editor to host: the client reaches step with the empty shared folder `into`, the files of
// `from` appear in its own folder (made beside `into`), and its rescan uploads them.
Figures upload(const fs::path& from, const fs::path& into) {
  const fs::path editor_root = into.string() + ".editor";
  std::error_code ignored;
  fs::remove_all(editor_root, ignored);
  fs::create_directories(editor_root, ignored);
  auto work = [&](velmora::testing::FileSyncClient& client) {
    Figures figures;
    client.start();
    if (!client.run_until([&] { return client.sync.state == velmora::FileSyncState::InStep; },
                          60s)) {
      return figures;
    }
    client.sync.quiet = std::chrono::nanoseconds(0);  // the files count as saved long ago
    if (!place_files(from, editor_root)) return figures;
    const auto start = Clock::now();
    const bool sent = client.rescan() && client.settle(600s);
    figures.first_sync_ms = ms_since(start);
    check_and_rescan(client, from, into, sent, figures);
    return figures;
  };
  Figures figures = with_relay(into, editor_root, work);
  fs::remove_all(editor_root, ignored);
  return figures;
}

// Host to editor: the first synchronisation of the empty `into` from the shared `from`.
Figures synchronise(const fs::path& from, const fs::path& into) {
  auto work = [&](velmora::testing::FileSyncClient& client) {
    Figures figures;
    const auto start = Clock::now();
    client.start();
    const bool synced = client.run_until(
        [&] {
          if (client.sync.state == velmora::FileSyncState::WaitingForConfirm) client.confirm();
          return client.sync.state == velmora::FileSyncState::InStep;
        },
        600s);
    figures.first_sync_ms = ms_since(start);
    check_and_rescan(client, from, into, synced, figures);
    return figures;
  };
  return with_relay(from, into, work);
}

// Host to editor through the editor extension's network side: the relay shares `from`, a handle
// with `into` as its project joins, confirms the first plan and waits for its end.
Figures editor_download(const fs::path& from, const fs::path& into) {
  Figures figures;
  std::string config = fs::temp_directory_path() / "velmora-bench-filesync-config-XXXXXX";
  if (::mkdtemp(config.data()) == nullptr) return figures;
  bool synced = false;
  {
    velmora::bench::RelayRun relay;
    velmora::NetSettings settings;
    settings.config_dir = config;
    auto handle = relay.start("Bench", from) ? velmora::start_networking(settings)
                                             : velmora::unexpected(std::string("no relay"));
    if (handle) {
      velmora::set_project_root(**handle, into.string());
      const auto start = Clock::now();
      const auto limit = start + 600s;
      const bool joining =
          !velmora::join_local(**handle, relay.server->endpoint.port(), relay.link, "Bench", false);
      while (joining && !synced && Clock::now() < limit) {
        for (const auto& event : velmora::take_events(**handle)) {
          const auto* files = std::get_if<velmora::net_event::Files>(&event);
          if (files == nullptr) continue;
          if (std::holds_alternative<velmora::sync_event::Confirm>(files->event)) {
            velmora::files_confirm(**handle);
          }
          synced = synced || std::holds_alternative<velmora::sync_event::Synced>(files->event);
        }
        if (!synced) std::this_thread::sleep_for(1ms);
      }
      figures.first_sync_ms = ms_since(start);
      velmora::release_networking(std::move(*handle));
    }
  }
  velmora::wait_for_blocking_jobs();
  std::error_code ignored;
  fs::remove_all(config, ignored);
  check_copy(from, into, synced, figures);
  return figures;
}

void print(const Figures& f, bool uploading, bool editor) {
  const double seconds = f.first_sync_ms / 1000.0;
  const double mib_per_s = seconds > 0 ? static_cast<double>(f.bytes) / 1048576.0 / seconds : 0;
  std::printf(
      "{\"impl\":\"%s\",\"direction\":\"%s\",\"files\":%zu,\"bytes\":%llu,\"first_sync_ms\":%."
      "1f,"
      "\"mib_per_s\":%.1f,\"rescan_ms\":%.1f,\"peak_rss_kb\":%ld,\"ok\":%s}\n",
      editor ? "velmora-editor" : "velmora", uploading ? "upload" : "download", f.files,
      static_cast<unsigned long long>(f.bytes), f.first_sync_ms, mib_per_s, f.rescan_ms,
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

// Writes the two standard trees into `base`: big/ (one file of 256 MiB) and small/ (10,000
// files of 1 to 8 KiB in 100 folders).
void make_trees(const fs::path& base) {
  write_file(base / "big" / "big.bin", 256 * 1048576, 1);
  for (int i = 0; i < 10000; ++i) {
    const auto name = "dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt";
    write_file(base / "small" / name, 1024 + static_cast<std::size_t>(i * 7919 % 7169), i);
  }
}

// Runs the two standard trees in a temporary folder, each direction in a process of its own so
// that each peak memory figure is its own.
int run_standard_trees(const char* self) {
  std::string pattern = fs::temp_directory_path() / "velmora-bench-filesync-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  make_trees(base);
  int failed = 0;
  for (const char* direction : {"", "--upload "}) {
    for (const char* tree : {"big", "small"}) {
      const auto from = base / tree;
      const auto into = base / (std::string(tree) + "-copy");
      const std::string command = std::string(self) + " " + direction + "--from '" + from.string() +
                                  "' --into '" + into.string() + "'";
      failed |= std::system(command.c_str()) != 0;
      std::error_code ignored;
      fs::remove_all(into, ignored);
    }
  }
  fs::remove_all(base);
  return failed;
}

constexpr velmora::bench::Usage usage{
    "velmora-bench-filesync", "[--upload | --editor] [--from DIR --into DIR] | --make-trees DIR"};

struct Options {
  bool upload = false;
  bool editor = false;
  fs::path from, into;
};

// --from (an existing folder) and --into (made when missing), both required once either is
// given; --upload turns the direction round, --editor downloads through the editor's own side.
Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  Options options;
  std::optional<fs::path> from, into;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--upload" || flag == "--editor") {
      (flag == "--upload" ? options.upload : options.editor) = true;
      --i;
      continue;
    }
    if (flag != "--from" && flag != "--into") usage_error(usage, "unknown option " + flag);
    if (i + 1 == argc) usage_error(usage, flag + " needs a value");
    (flag == "--from" ? from : into) = argv[i + 1];
  }
  if (options.upload && options.editor) usage_error(usage, "--editor only downloads");
  if (!from || !into) usage_error(usage, "--from and --into are both needed");
  if (!fs::is_directory(*from)) usage_error(usage, "--from must name a folder");
  options.from = *from;
  options.into = *into;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  if (argc == 1) return run_standard_trees(argv[0]);
  if (std::string_view(argv[1]) == "--make-trees") {
    if (argc != 3) usage_error(usage, "--make-trees needs one folder");
    make_trees(argv[2]);
    return 0;
  }
  const Options options = parse_options(argc, argv);
  std::error_code ignored;
  fs::create_directories(options.into, ignored);
  if (!fs::is_empty(options.into, ignored)) usage_error(usage, "--into must name an empty folder");
  const Figures figures = options.upload   ? upload(options.from, options.into)
                          : options.editor ? editor_download(options.from, options.into)
                                           : synchronise(options.from, options.into);
  print(figures, options.upload, options.editor);
  return figures.ok ? 0 : 1;
}
