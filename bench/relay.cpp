// Relay throughput and latency with real clients on loopback: N clients open one shared text
// document and each sends small CRDT updates (one character appended) at a set rate; the relay
// applies each to its copy and passes it to the other N - 1. The relay runs in this process on
// the host's runtime (velmora-bench-relay-cores runs it in a process of its own). Prints one
// JSON line.
// Usage: velmora-bench-relay [--clients N] [--rate R] [--seconds S]
//   N clients (default 8), R updates a second per client (default 200; 0 = as fast as the
//   relay takes them), S seconds of sending (default 5).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "async/coro.hpp"
#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "client/connection.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "relay_run.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/text.hpp"
#include "ycrdt/transaction.hpp"

namespace {

namespace net = boost::asio;
using velmora::use_tuple;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string doc_path = "res://bench.gd";
// Updates a sender may have out before every other client has received them: in all, at most
// half of a receiver's 4,096-message bound at the relay, at any rate and number of clients.
std::uint64_t window_for(int clients) {
  return std::min<std::uint64_t>(256, 2048 / static_cast<std::uint64_t>(clients - 1));
}
// Send times are kept for the last `ring` updates of each sender (more than the window).
constexpr std::uint64_t ring = 4096;

struct Options {
  int clients = 8;
  double rate = 200;
  double seconds = 5;
};

constexpr velmora::bench::Usage usage{"velmora-bench-relay",
                                      "[--clients N] [--rate R] [--seconds S]"};

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  for_each_option(
      usage, argc, argv, {"--clients", "--rate", "--seconds"},
      [&](std::string_view flag, const char* value) {
        if (flag == "--clients") {
          options.clients = static_cast<int>(count_argument(usage, value, "--clients", 2, 32));
        } else if (flag == "--rate") {
          options.rate = static_cast<double>(count_argument(usage, value, "--rate", 0, 1000000));
        } else {
          options.seconds = seconds_argument(usage, value, "--seconds", 3600);
        }
      });
  return options;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One benchmark client: its connection, its own replica of the document to make updates from,
// what it sent and what it received.
struct BenchClient {
  velmora::Joined joined;
  std::unique_ptr<ycrdt::Doc> doc;
  std::uint64_t other_client_id = 0;
  std::vector<std::uint8_t> last_update;  // filled by the document's update observer
  std::atomic<std::uint64_t> sent{0};
  std::unique_ptr<std::atomic<std::int64_t>[]> send_ns { new std::atomic<std::int64_t>[ ring ] };
  // Written by this client's receiver only; read by the senders for the window.
  std::unique_ptr<std::atomic<std::uint64_t>[]> received_from;
  std::vector<std::uint32_t> latencies_us;
};

struct Bench {
  Options options;
  std::uint64_t window = 0;
  std::vector<std::unique_ptr<BenchClient>> clients;
  std::vector<int> index_of_peer = std::vector<int>(65536, -1);
  std::atomic<bool> sending{true};
  std::atomic<int> senders_running{0};
  std::atomic<std::uint64_t> delivered{0};
};

// The oldest update of `sender` that some other client hasn't received yet.
std::uint64_t slowest_receipt(const Bench& bench, std::size_t sender) {
  std::uint64_t slowest = UINT64_MAX;
  for (std::size_t r = 0; r < bench.clients.size(); ++r) {
    if (r == sender) continue;
    slowest = std::min(slowest, bench.clients[r]->received_from[sender].load());
  }
  return slowest;
}

// Appends one character in the client's replica; gives the transaction's v1 update. The
// replica writes under two client ids in turn, so that its characters stay separate items as
// in an editor that types a character at a time: otherwise the CRDT merges them into one
// growing item that costs the sender, not the relay, more with every update.
const std::vector<std::uint8_t>& next_update(BenchClient& client) {
  ycrdt::Text text = ycrdt::get_text(*client.doc, "text");
  std::swap(client.doc->client_id, client.other_client_id);
  {
    ycrdt::Transaction t(*client.doc);
    if (!ycrdt::text_insert(t, text, ycrdt::text_len(text), "x")) velmora::fatal("bench insert");
  }
  return client.last_update;
}

// Sends an update at each tick of the rate (or at once with rate 0) while the window allows.
net::awaitable<void> send_until_stopped(Bench& bench, std::size_t index) {
  BenchClient& client = *bench.clients[index];
  const net::any_io_executor executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  const auto start = Clock::now();
  const double rate = bench.options.rate;
  velmora::ClientMessage message = velmora::client::DocUpdate{doc_path, {}};
  auto& update = std::get<velmora::client::DocUpdate>(message).update;
  for (std::uint64_t k = 0; bench.sending.load(std::memory_order_relaxed); ++k) {
    if (rate > 0) {
      timer.expires_at(start + std::chrono::nanoseconds(static_cast<std::int64_t>(k * 1e9 / rate)));
      co_await timer.async_wait(use_tuple);
    }
    while (k - slowest_receipt(bench, index) >= bench.window && bench.sending.load()) {
      timer.expires_after(50us);
      co_await timer.async_wait(use_tuple);
    }
    if (!bench.sending.load()) break;
    update = next_update(client);
    client.send_ns[k % ring].store(now_ns(), std::memory_order_release);
    auto sent = co_await velmora::send_message(client.joined.sender, message);
    if (!sent) co_return;
    client.sent.store(k + 1, std::memory_order_release);
  }
}

// Sends updates until the bench stops, then says it has stopped.
net::awaitable<void> send_updates(Bench& bench, std::size_t index) {
  co_await send_until_stopped(bench, index);
  bench.senders_running.fetch_sub(1);
}

// Counts the updates of the others and how long each took from its sending.
void record_update(Bench& bench, BenchClient& client, const velmora::server::DocUpdate& update) {
  const int sender = bench.index_of_peer[update.from];
  if (sender < 0) return;
  const std::uint64_t k = client.received_from[sender].load(std::memory_order_relaxed);
  const std::int64_t sent_at =
      bench.clients[sender]->send_ns[k % ring].load(std::memory_order_acquire);
  client.latencies_us.push_back(static_cast<std::uint32_t>((now_ns() - sent_at) / 1000));
  client.received_from[sender].store(k + 1, std::memory_order_release);
  bench.delivered.fetch_add(1, std::memory_order_relaxed);
}

net::awaitable<void> receive_updates(Bench& bench, std::size_t index) {
  BenchClient& client = *bench.clients[index];
  while (true) {
    auto message = co_await velmora::receive_message(client.joined.receiver);
    if (!message) co_return;
    if (auto* update = std::get_if<velmora::server::DocUpdate>(&*message)) {
      record_update(bench, client, *update);
    }
  }
}

// Joins, opens the document, and follows it in the client's own replica.
net::awaitable<std::unique_ptr<BenchClient>> join_client(std::string url, velmora::Key32 key,
                                                         velmora::Bytes32 secret, int n) {
  velmora::JoinRequest request;
  request.url = std::move(url);
  request.host_key = key;
  request.secret = secret;
  request.name = fmt::format("bench {}", n);
  auto joined = co_await velmora::connect_session(std::move(request));
  if (!joined) velmora::fatal("bench client couldn't join: " + velmora::describe(joined.error()));
  auto client = std::make_unique<BenchClient>();
  client->joined = std::move(*joined);
  const velmora::ClientMessage open = velmora::client::DocOpen{doc_path, "extends Node\n"};
  auto opened = co_await velmora::send_message(client->joined.sender, open);
  if (!opened) velmora::fatal("bench open");
  while (true) {
    auto message = co_await velmora::receive_message(client->joined.receiver);
    if (!message) velmora::fatal("bench client lost its connection while opening");
    auto* state = std::get_if<velmora::server::DocState>(&*message);
    if (!state) continue;
    client->doc = velmora::text_doc_from_string("");
    if (!velmora::apply_doc_update(*client->doc, state->update)) velmora::fatal("bench state");
    client->other_client_id = ycrdt::doc_new()->client_id;
    break;
  }
  BenchClient* self = client.get();
  ycrdt::observe_updates(*client->doc, "bench",
                         [self](ycrdt::Transaction&, const std::vector<std::uint8_t>& update) {
                           self->last_update = update;
                         });
  co_return client;
}

template <class T>
T wait(std::future<T> future) {
  if (future.wait_for(30s) != std::future_status::ready) velmora::fatal("bench step hung");
  return future.get();
}

// Starts every client's sender and receiver, each a task of its own.
void start_traffic(Bench& bench, net::io_context& io) {
  for (std::size_t i = 0; i < bench.clients.size(); ++i) {
    net::co_spawn(io, receive_updates(bench, i), net::detached);
    bench.senders_running.fetch_add(1);
    net::co_spawn(io, send_updates(bench, i), net::detached);
  }
}

std::uint32_t percentile(std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  spdlog::set_level(spdlog::level::off);  // stdout carries only the JSON line
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  net::io_context client_io;
  auto client_guard = net::make_work_guard(client_io);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { client_io.run(); });

  velmora::bench::RelayRun relay;
  if (!relay.start("Bench")) velmora::fatal("bench relay didn't start");
  const std::string url = fmt::format("ws://127.0.0.1:{}/", relay.server->endpoint.port());
  const velmora::HostKeypair& keys = relay.keys;
  const velmora::Bytes32& secret = relay.secret;

  Bench bench;
  bench.options = options;
  bench.window = window_for(options.clients);
  for (int n = 0; n < options.clients; ++n) {
    bench.clients.push_back(wait(
        net::co_spawn(client_io, join_client(url, keys.public_key, secret, n), net::use_future)));
    bench.index_of_peer[bench.clients.back()->joined.you] = n;
  }
  for (auto& client : bench.clients) {
    client->received_from.reset(new std::atomic<std::uint64_t>[options.clients]);
    for (int i = 0; i < options.clients; ++i) client->received_from[i] = 0;
    client->latencies_us.reserve(1 << 20);
  }

  start_traffic(bench, client_io);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  bench.sending = false;
  const auto stop_until = Clock::now() + 5s;
  while (bench.senders_running.load() > 0 && Clock::now() < stop_until) {
    std::this_thread::sleep_for(1ms);
  }
  std::uint64_t sent = 0;
  for (auto& client : bench.clients) sent += client->sent.load();
  const std::uint64_t expected = sent * static_cast<std::uint64_t>(options.clients - 1);
  const auto drain_until = Clock::now() + 5s;
  while (bench.delivered.load() < expected && Clock::now() < drain_until) {
    std::this_thread::sleep_for(1ms);
  }

  for (auto& client : bench.clients) {
    net::co_spawn(client_io, velmora::close_connection(client->joined.sender), net::detached);
  }
  std::this_thread::sleep_for(100ms);
  client_io.stop();
  for (auto& thread : pool) thread.join();

  std::vector<std::uint32_t> latencies;
  for (auto& client : bench.clients) {
    latencies.insert(latencies.end(), client->latencies_us.begin(), client->latencies_us.end());
  }
  std::sort(latencies.begin(), latencies.end());
  const std::uint64_t delivered = bench.delivered.load();
  std::printf(
      "{\"impl\":\"velmora\",\"clients\":%d,\"rate\":%g,\"seconds\":%g,\"sent\":%llu,"
      "\"expected\":%llu,\"delivered\":%llu,\"delivered_per_s\":%.0f,\"p50_us\":%u,"
      "\"p99_us\":%u}\n",
      options.clients, options.rate, options.seconds, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(expected), static_cast<unsigned long long>(delivered),
      static_cast<double>(delivered) / options.seconds, percentile(latencies, 0.5),
      percentile(latencies, 0.99));
  return 0;
}
