// Crafted document updates against the real velmora-host, in a process of its own: N senders
// each open a script of their own ("res://decode0.gd" and on; the first shared a lane with the
// honest script under an older rule) and send U updates of one shape that costs the most to
// read for its size (ycrdt's testing `costly_to_read`, as large as one message may carry), one
// after another, all senders at once, each waiting for its answer; meanwhile one honest editor
// types a character every 20 ms into "res://honest.gd" and another editor of it times each edit
// from its sending to its arrival. Each case runs on every --host by turns, each time on a fresh
// host. Prints one JSON line per run:
// {"host":"..","shape":"..","senders":N,"updates":..,"refused":..,"reason":"..",
//  "refusal_median_ms":..,"refusal_max_ms":..,"honest_edits":..,"honest_p99_ms":..,
//  "honest_max_ms":..,"host_start_rss_kb":..,"host_peak_rss_kb":..,"host_end_rss_kb":..}
// Usage: velmora-bench-crafted-updates [--host PROGRAM]... [--senders N]... [--shape NAME]...
//                                      [--updates U] [--limit SECONDS]
//   PROGRAM: a velmora-host to run (the one beside this program by default; give it more than
//   once to compare); N: senders (1, 2 and 8 by default); NAME: "ranges", "nested" or
//   "clients" (all by default); U: updates each sender sends (default 2); SECONDS: how long a
//   sender waits for an answer before the run gives up on it (default 120).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "host_process.hpp"
#include "raw_peer.hpp"
#include "support/crafted_updates.hpp"
#include "textdoc/doc_limits.hpp"
#include "textdoc/text_doc.hpp"

namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmora::bench::RawPeer;
using velmora::testing::CostlyShape;

constexpr velmora::bench::Usage usage{
    "velmora-bench-crafted-updates",
    "[--host PROGRAM]... [--senders N]... [--shape NAME]... [--updates U] [--limit SECONDS]"};
const std::string honest_path = "res://honest.gd";
constexpr auto typing_period = 20ms;

struct Options {
  std::vector<std::filesystem::path> hosts;
  std::vector<std::size_t> senders;
  std::vector<CostlyShape> shapes;
  std::size_t updates = 2;
  double limit = 120;
};

CostlyShape shape_argument(const char* value) {
  const std::string name = value;
  if (name == "ranges") return CostlyShape::RangesAndGaps;
  if (name == "nested") return CostlyShape::NestedTypes;
  if (name == "clients") return CostlyShape::OneStructClients;
  velmora::bench::usage_error(usage,
                              "--shape must be ranges, nested or clients, not \"" + name + "\"");
}

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  for_each_option(usage, argc, argv, {"--host", "--senders", "--shape", "--updates", "--limit"},
                  [&](std::string_view flag, const char* value) {
                    if (flag == "--host") {
                      options.hosts.emplace_back(value);
                    } else if (flag == "--senders") {
                      options.senders.push_back(count_argument(usage, value, "--senders", 1, 30));
                    } else if (flag == "--shape") {
                      options.shapes.push_back(shape_argument(value));
                    } else if (flag == "--updates") {
                      options.updates = count_argument(usage, value, "--updates", 1, 100);
                    } else {
                      options.limit = seconds_argument(usage, value, "--limit", 3600);
                    }
                  });
  if (options.hosts.empty()) options.hosts.push_back(host_beside_this_program());
  if (options.senders.empty()) options.senders = {1, 2, 8};
  if (options.shapes.empty()) {
    options.shapes.assign(std::begin(velmora::testing::costly_shapes),
                          std::end(velmora::testing::costly_shapes));
  }
  return options;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The value at `share` of the sorted values (0 when there are none).
double at_share(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

template <class T>
T wait(std::future<T> future) {
  if (future.wait_for(60s) != std::future_status::ready) velmora::fatal("bench step hung");
  return future.get();
}

// Opens `path` with `text` and waits for its state; none when the connection ended first.
net::awaitable<std::optional<velmora::Bytes>> open(RawPeer& peer, std::string path,
                                                   std::string text) {
  // Named: GCC 12 may destroy a temporary made inside a co_await expression twice.
  const velmora::ClientMessage message = velmora::client::DocOpen{std::move(path), std::move(text)};
  if (!co_await velmora::bench::send_sealed(peer, message)) co_return std::nullopt;
  auto state = co_await velmora::bench::receive_until<velmora::server::DocState>(peer);
  if (!state) co_return std::nullopt;
  co_return std::move(state->update);
}

// What one run measured, written by its tasks on the run's one thread and read once it stopped.
struct Measured {
  std::vector<Clock::time_point> edits_sent;
  std::vector<Clock::time_point> edits_arrived;
  std::vector<double> refusal_ms;
  std::size_t answered = 0;
  std::string reason;
  std::size_t senders_done = 0;
  bool typing = true;
};

// The honest editor: a character every `typing_period` until told to stop.
net::awaitable<void> type(RawPeer& ann, velmora::TextDoc& doc, Measured& m) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (m.typing) {
    velmora::apply_local_text(doc, velmora::shadow_text(doc) + "x");
    for (auto& update : velmora::take_outgoing_updates(doc)) {
      m.edits_sent.push_back(Clock::now());
      const velmora::ClientMessage message = velmora::client::DocUpdate{honest_path, update};
      if (!co_await velmora::bench::send_sealed(ann, message)) co_return;
    }
    timer.expires_after(typing_period);
    co_await timer.async_wait(velmora::use_tuple);
  }
}

// The other honest editor: notes when each of the typist's edits arrives.
net::awaitable<void> watch(RawPeer& bob, Measured& m) {
  (void)co_await velmora::bench::receive_until(bob, [&](const velmora::ServerMessage& message) {
    auto* update = std::get_if<velmora::server::DocUpdate>(&message);
    if (update && update->path == honest_path) m.edits_arrived.push_back(Clock::now());
    return false;
  });
}

// One sender: its updates one after another, each followed by a ping; a refusal before the
// pong answers the update.
net::awaitable<void> send_updates(RawPeer& peer, std::string path, const velmora::Bytes& update,
                                  std::size_t count, Measured& m) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const velmora::ClientMessage message = velmora::client::DocUpdate{path, update};
    const velmora::ClientMessage ping = velmora::client::Ping{i + 1};
    if (!co_await velmora::bench::send_sealed(peer, message) ||
        !co_await velmora::bench::send_sealed(peer, ping)) {
      break;
    }
    bool refused = false;
    auto answer = co_await velmora::bench::receive_until(peer, [&](const auto& received) {
      if (auto* no = std::get_if<velmora::server::NotAllowed>(&received)) {
        refused = true;
        m.reason = no->reason;
      }
      auto* pong = std::get_if<velmora::server::Pong>(&received);
      return refused || (pong && pong->t == i + 1);
    });
    if (!answer) break;
    ++m.answered;
    if (refused) m.refusal_ms.push_back(ms_between(start, Clock::now()));
  }
  ++m.senders_done;
}

// Gives what `f()` returns, called on the run's thread.
template <class F>
auto on_run_thread(net::io_context& io, F f) {
  return wait(net::co_spawn(
      io, [&]() -> net::awaitable<decltype(f())> { co_return f(); }, net::use_future));
}

// Waits, polling, until `done()` (called on the run's thread) or `limit` seconds have passed.
template <class Done>
bool wait_for(net::io_context& io, Done done, double limit) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit);
  while (Clock::now() < deadline) {
    if (on_run_thread(io, done)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Peers {
  std::unique_ptr<RawPeer> ann, bob;
  std::vector<std::unique_ptr<RawPeer>> senders;
};

net::awaitable<bool> join(RawPeer& peer, const velmora::bench::HostRun& host, std::string name) {
  co_return co_await velmora::bench::join_relay(peer, host.port, host.keys.public_key, host.secret,
                                                std::move(name));
}

// Joins everyone and opens the scripts: the honest one for both editors, one each for the
// senders; the typist's document follows the honest script.
Peers join_and_open(net::io_context& io, const velmora::bench::HostRun& host, std::size_t senders,
                    velmora::TextDoc& doc) {
  Peers p;
  auto joined = [&](std::string name) {
    auto peer = std::make_unique<RawPeer>(io.get_executor());
    if (!wait(net::co_spawn(io, join(*peer, host, std::move(name)), net::use_future))) {
      velmora::fatal("a bench peer couldn't join");
    }
    return peer;
  };
  p.ann = joined("Ann");
  p.bob = joined("Bob");
  auto state = wait(net::co_spawn(io, open(*p.ann, honest_path, "func f():\n"), net::use_future));
  if (!state || !velmora::apply_remote_update(doc, *state)) velmora::fatal("bench open");
  (void)velmora::take_editor_edits(doc);
  if (!wait(net::co_spawn(io, open(*p.bob, honest_path, ""), net::use_future))) {
    velmora::fatal("bench open");
  }
  for (std::size_t i = 0; i < senders; ++i) {
    p.senders.push_back(joined("Mal" + std::to_string(i)));
    const std::string path = "res://decode" + std::to_string(i) + ".gd";
    if (!wait(net::co_spawn(io, open(*p.senders.back(), path, "x"), net::use_future))) {
      velmora::fatal("bench open");
    }
  }
  return p;
}

void print(const std::filesystem::path& host, CostlyShape shape, std::size_t senders,
           const Measured& m, std::size_t sent, long start_rss, long peak_rss, long end_rss,
           Clock::time_point attack_start) {
  std::vector<double> latencies;
  for (std::size_t i = 0; i < m.edits_arrived.size() && i < m.edits_sent.size(); ++i) {
    if (m.edits_sent[i] >= attack_start) {
      latencies.push_back(ms_between(m.edits_sent[i], m.edits_arrived[i]));
    }
  }
  std::printf(
      "{\"host\":\"%s\",\"shape\":\"%s\",\"senders\":%zu,\"updates\":%zu,\"answered\":%zu,"
      "\"refused\":%zu,\"reason\":\"%s\",\"refusal_median_ms\":%.0f,\"refusal_max_ms\":%.0f,"
      "\"honest_edits\":%zu,\"honest_lost\":%zu,\"honest_p99_ms\":%.1f,\"honest_max_ms\":%.1f,"
      "\"host_start_rss_kb\":%ld,\"host_peak_rss_kb\":%ld,\"host_end_rss_kb\":%ld}\n",
      host.string().c_str(), velmora::testing::shape_name(shape), senders, sent, m.answered,
      m.refusal_ms.size(), m.reason.c_str(), at_share(m.refusal_ms, 0.5),
      at_share(m.refusal_ms, 1.0), latencies.size(), m.edits_sent.size() - m.edits_arrived.size(),
      at_share(latencies, 0.99), at_share(latencies, 1.0), start_rss, peak_rss, end_rss);
  std::fflush(stdout);
}

void run_case(const Options& options, const std::filesystem::path& program, CostlyShape shape,
              std::size_t senders, const velmora::Bytes& update) {
  velmora::bench::HostRun host;
  if (auto failed = host.start(program, std::nullopt)) velmora::fatal(*failed);
  const long start_rss = host.rss_kb();
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  velmora::TextDoc doc = velmora::text_doc_new();
  Peers peers = join_and_open(io, host, senders, doc);

  Measured m;
  net::co_spawn(io, watch(*peers.bob, m), net::detached);
  net::co_spawn(io, type(*peers.ann, doc, m), net::detached);
  std::this_thread::sleep_for(500ms);  // a few edits before the senders start
  const auto attack_start = Clock::now();
  for (std::size_t i = 0; i < senders; ++i) {
    net::co_spawn(io,
                  send_updates(*peers.senders[i], "res://decode" + std::to_string(i) + ".gd",
                               update, options.updates, m),
                  net::detached);
  }
  const double limit = options.limit * static_cast<double>(options.updates);
  wait_for(
      io, [&] { return m.senders_done == senders; }, limit);
  // The typing goes on for a moment after the last answer, then every edit gets its time to
  // arrive.
  std::this_thread::sleep_for(500ms);
  on_run_thread(io, [&] { return m.typing = false; });
  wait_for(
      io, [&] { return m.edits_arrived.size() >= m.edits_sent.size(); }, options.limit);
  const long peak_rss = host.peak_rss_kb();
  const long end_rss = host.rss_kb();
  io.stop();
  thread.join();
  print(program, shape, senders, m, senders * options.updates, start_rss, peak_rss, end_rss,
        attack_start);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  spdlog::set_level(spdlog::level::off);
  for (CostlyShape shape : options.shapes) {
    const velmora::Bytes update = velmora::testing::costly_to_read(shape, velmora::max_doc_bytes);
    for (std::size_t senders : options.senders) {
      for (const auto& program : options.hosts) run_case(options, program, shape, senders, update);
    }
  }
  return 0;
}
