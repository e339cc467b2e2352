// The relay's throughput with a process of its own and a set of processors: velmora-host runs
// pinned (taskset -c LIST) to each LIST in turn, N clients join it and open one shared text
// document, and each sends small CRDT updates (one character appended) as fast as every other
// client takes them, while every client counts the updates that reach it. Clients count frames
// without opening them and send updates made before the clock starts, so that they cost far less
// than the relay does for each delivery: a run measures the relay, not its clients. Run the
// benchmark itself pinned to other processors. Prints one JSON line a run, then the ratio of each
// run's deliveries a second to the first run's:
// {"impl":"velmora","relay_cpus":"0","clients":32,"seconds":5,"delivered_per_s":..,
//  "relay_cpu_s":..,"relay_peak_rss_kb":..}
// {"impl":"velmora","ratio_to_first":[..]}
// Usage: velmora-bench-relay-cores [--clients N] [--seconds S] [--host PROGRAM] [--cpus LIST]...
//   N clients (default 32), S seconds counted (default 5), PROGRAM the velmora-host to run (the
//   one beside this program by default), LIST a taskset processor list, once per run (default
//   "0" and then "0-3").

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "async/coro.hpp"
#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/join_proof.hpp"
#include "crypto/secure_channel.hpp"
#include "host_process.hpp"
#include "platform/processors.hpp"
#include "proto/hello.hpp"
#include "proto/messages.hpp"
#include "raw_peer.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using velmora::use_tuple;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr velmora::bench::Usage usage{
    "velmora-bench-relay-cores", "[--clients N] [--seconds S] [--host PROGRAM] [--cpus LIST]..."};
const std::string doc_path = "res://bench.gd";
/// Updates each client makes before the clock starts; a client that has sent them all stops.
constexpr std::size_t updates_each = 8000;
/// Most updates that any client may still be waiting for: half of its outbox's 4,096 messages.
constexpr std::uint64_t max_lag = 2048;

struct Options {
  int clients = 32;
  double seconds = 5;
  std::filesystem::path host;
  std::vector<std::string> cpus;
};

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  options.host = host_beside_this_program();
  for_each_option(usage, argc, argv, {"--clients", "--seconds", "--host", "--cpus"},
                  [&](std::string_view flag, const char* value) {
                    if (flag == "--clients") {
                      options.clients =
                          static_cast<int>(count_argument(usage, value, "--clients", 2, 32));
                    } else if (flag == "--seconds") {
                      options.seconds = seconds_argument(usage, value, "--seconds", 3600);
                    } else if (flag == "--host") {
                      options.host = value;
                    } else {
                      options.cpus.emplace_back(value);
                    }
                  });
  if (options.cpus.empty()) options.cpus = {"0", "0-3"};
  return options;
}

// One client: its connection, the updates it will send, and its counts.
struct CoreClient {
  explicit CoreClient(net::any_io_executor executor) : peer(std::move(executor)) {}

  velmora::bench::RawPeer peer;
  std::vector<velmora::Bytes> updates;  // encoded DocUpdate messages
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

struct Run {
  std::vector<std::unique_ptr<CoreClient>> clients;
  std::atomic<std::uint64_t> total_sent{0};
  std::atomic<bool> sending{true};
};

// Opens the document, and makes the client's updates in a replica of it: one character
// appended each, under two client ids in turn so that every update is an item of its own.
net::awaitable<bool> prepare(CoreClient& client) {
  // Named: GCC 12 may destroy a temporary made inside a co_await expression twice.
  const velmora::ClientMessage open = velmora::client::DocOpen{doc_path, "extends Node\n"};
  if (!co_await velmora::bench::send_sealed(client.peer, open)) co_return false;
  auto state = co_await velmora::bench::receive_until<velmora::server::DocState>(client.peer);
  if (!state) co_return false;
  auto doc = velmora::text_doc_from_string("");
  if (!velmora::apply_doc_update(*doc, state->update)) co_return false;
  std::vector<std::uint8_t> last;
  ycrdt::observe_updates(
      *doc, "bench", [&](ycrdt::Transaction&, const std::vector<std::uint8_t>& u) { last = u; });
  std::uint64_t other_id = ycrdt::doc_new()->client_id;
  ycrdt::Text text = ycrdt::get_text(*doc, "text");
  for (std::size_t i = 0; i < updates_each; ++i) {
    std::swap(doc->client_id, other_id);
    {
      ycrdt::Transaction t(*doc);
      if (!ycrdt::text_insert(t, text, ycrdt::text_len(text), "x")) co_return false;
    }
    client.updates.push_back(
        velmora::encode_client_message(velmora::client::DocUpdate{doc_path, last}));
  }
  co_return true;
}

// The most updates any client still waits for.
std::uint64_t largest_lag(const Run& run) {
  const std::uint64_t total = run.total_sent.load(std::memory_order_relaxed);
  std::uint64_t largest = 0;
  for (const auto& client : run.clients) {
    const std::uint64_t expected = total - client->sent.load(std::memory_order_relaxed);
    const std::uint64_t received = client->received.load(std::memory_order_relaxed);
    if (expected > received) largest = std::max(largest, expected - received);
  }
  return largest;
}

net::awaitable<void> send_updates(Run& run, CoreClient& client) {
  net::steady_timer pause(client.peer.ws.get_executor());
  for (const auto& update : client.updates) {
    while (run.sending.load() && largest_lag(run) >= max_lag) {
      pause.expires_after(1ms);
      co_await pause.async_wait(use_tuple);
    }
    if (!run.sending.load()) co_return;
    velmora::SealedFrames frames;
    if (!velmora::seal_message_into(*client.peer.channel, update, frames)) co_return;
    auto [ec, n] = co_await client.peer.ws.async_write(
        net::buffer(frames[0].data(), frames[0].size()), use_tuple);
    if (ec) co_return;
    client.sent.fetch_add(1, std::memory_order_relaxed);
    run.total_sent.fetch_add(1, std::memory_order_relaxed);
  }
}

template <class T>
T wait(std::future<T> future) {
  if (future.wait_for(60s) != std::future_status::ready) velmora::fatal("bench step hung");
  return future.get();
}

std::uint64_t all_received(const Run& run) {
  std::uint64_t total = 0;
  for (const auto& client : run.clients) total += client->received.load();
  return total;
}

// One run against the host on `cpus`; prints its line and gives its deliveries a second.
double run_on(const Options& options, const std::string& cpus) {
  velmora::bench::HostRun host;
  if (auto failed = host.start(options.host, cpus)) velmora::fatal(*failed);
  // A context of one thread for each processor: a client's reads and writes stay on one.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(2u, velmora::platform::usable_processor_count()); ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    guards.emplace_back(contexts.back()->get_executor());
    threads.emplace_back([io = contexts.back().get()] { io->run(); });
  }
  Run run;
  for (int n = 0; n < options.clients; ++n) {
    auto& io = *contexts[static_cast<std::size_t>(n) % contexts.size()];
    run.clients.push_back(std::make_unique<CoreClient>(io.get_executor()));
    auto& client = *run.clients.back();
    const std::string name = "core bench " + std::to_string(n);
    if (!wait(net::co_spawn(client.peer.ws.get_executor(),
                            velmora::bench::join_relay(client.peer, host.port, host.keys.public_key,
                                                       host.secret, name),
                            net::use_future))) {
      velmora::fatal("bench client couldn't join");
    }
  }
  // Opened after everyone joined, so that what the joins told the others is read and opened.
  for (auto& client : run.clients) {
    if (!wait(net::co_spawn(client->peer.ws.get_executor(), prepare(*client), net::use_future))) {
      velmora::fatal("bench client couldn't open the document");
    }
  }
  for (auto& client : run.clients) {
    net::co_spawn(client->peer.ws.get_executor(),
                  velmora::bench::count_frames(client->peer, client->received), net::detached);
    net::co_spawn(client->peer.ws.get_executor(), send_updates(run, *client), net::detached);
  }
  std::this_thread::sleep_for(1s);  // the relay warms up
  const std::uint64_t before = all_received(run);
  const double cpu_before = host.cpu_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  const std::uint64_t delivered = all_received(run) - before;
  const double cpu = host.cpu_seconds() - cpu_before;
  run.sending = false;
  const double rate = static_cast<double>(delivered) / options.seconds;
  std::printf(
      "{\"impl\":\"velmora\",\"relay_cpus\":\"%s\",\"clients\":%d,\"seconds\":%g,"
      "\"delivered_per_s\":%.0f,\"relay_cpu_s\":%.2f,\"relay_peak_rss_kb\":%ld}\n",
      cpus.c_str(), options.clients, options.seconds, rate, cpu, host.peak_rss_kb());
  std::fflush(stdout);
  for (auto& io : contexts) io->stop();
  for (auto& thread : threads) thread.join();
  run.clients.clear();  // their sockets belong to the contexts
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  spdlog::set_level(spdlog::level::off);
  std::vector<double> rates;
  for (const auto& cpus : options.cpus) rates.push_back(run_on(options, cpus));
  std::printf("{\"impl\":\"velmora\",\"ratio_to_first\":[");
  for (std::size_t i = 1; i < rates.size(); ++i) {
    std::printf("%s%.2f", i > 1 ? "," : "", rates[0] > 0 ? rates[i] / rates[0] : 0.0);
  }
  std::printf("]}\n");
  return 0;
}
