// One editor's costly document updates against the rest of the room. A relay runs in this
// process on 127.0.0.1 with as many workers as the host runs; an editor opens a script and sends
// two updates of K one-character inserts at one place, each insert from its own client (the
// second update's ids above the first's, so that each of its inserts passes all of the first's),
// while another editor of the script and a peer
// without it ping every 5 ms. Then the size case: the editor opens a second script with 4 MiB
// and sends five inserts of almost 4 MiB each, and another peer opens it, while the pings go on.
// Prints one JSON line per case: how long the relay took over the editor's messages, what it
// refused, and the longest and 99th-percentile wait of the others' pings meanwhile.
// Usage: velmora-bench-costly-updates [--inserts K] [--mib M] [--limit SECONDS]
//   K inserts per update (default 10000), or with --mib as many as fill M MiB per update;
//   --limit: how long to wait for the relay before giving up (default 300 s).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "async/coro.hpp"
#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "client/connection.hpp"
#include "relay_run.hpp"
#include "support/crafted_updates.hpp"
#include "textdoc/text_doc.hpp"
#include "ycrdt/update.hpp"

namespace {

namespace net = boost::asio;
using velmora::use_tuple;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::size_t inserts = 10000;
  std::size_t mib = 0;
  double limit = 300;
};

constexpr velmora::bench::Usage usage{"velmora-bench-costly-updates",
                                      "[--inserts K] [--mib M] [--limit SECONDS]"};

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  for_each_option(usage, argc, argv, {"--inserts", "--mib", "--limit"},
                  [&](std::string_view flag, const char* value) {
                    if (flag == "--inserts") {
                      options.inserts = count_argument(usage, value, "--inserts", 1, 2000000);
                    } else if (flag == "--mib") {
                      options.mib = count_argument(usage, value, "--mib", 1, 4);
                    } else {
                      options.limit = seconds_argument(usage, value, "--limit", 36000);
                    }
                  });
  return options;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
T wait(std::future<T> future) {
  if (future.wait_for(60s) != std::future_status::ready) velmora::fatal("bench step hung");
  return future.get();
}

using velmora::testing::inserts_at_one_place;

// How many inserts after `origin` from the clients of the second update fill `mib` MiB.
std::size_t inserts_filling(ycrdt::Id origin, std::size_t mib) {
  std::size_t count = mib * 1048576 / 8;
  while (inserts_at_one_place(origin, 1000 + count, count).size() > mib * 1048576) {
    count -= count / 100;
  }
  return count;
}

// One connection of the bench: its halves and what its pings waited (read by the main thread
// while the pinging task writes, hence the lock).
struct Peer {
  velmora::Joined joined;
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, double>> waits_ms;  // by when each ping was sent
  std::optional<Clock::time_point> waiting_since;              // of the ping still unanswered
};

net::awaitable<velmora::Joined> join(const velmora::bench::RelayRun& run, std::string name) {
  velmora::JoinRequest request;
  request.url = fmt::format("ws://127.0.0.1:{}/", run.server->endpoint.port());
  request.host_key = run.keys.public_key;
  request.secret = run.secret;
  request.name = std::move(name);
  auto joined = co_await velmora::connect_session(std::move(request));
  if (!joined) velmora::fatal("bench join: " + velmora::describe(joined.error()));
  co_return std::move(*joined);
}

// Sends a ping and receives until its pong; the messages before it are handed to `seen`. False
// when the connection ended.
template <class Seen>
net::awaitable<bool> ping(Peer& peer, std::uint64_t t, Seen&& seen) {
  // Messages are named before the co_await: GCC 12 may destroy a temporary made inside one twice.
  const velmora::ClientMessage message = velmora::client::Ping{t};
  if (!co_await velmora::send_message(peer.joined.sender, message)) co_return false;
  while (true) {
    auto received = co_await velmora::receive_message(peer.joined.receiver);
    if (!received) co_return false;
    auto* pong = std::get_if<velmora::server::Pong>(&*received);
    if (pong && pong->t == t) co_return true;
    seen(*received);
  }
}

// Pings every 5 ms until `running` goes false, keeping how long each ping waited.
net::awaitable<void> keep_pinging(Peer& peer, std::atomic<bool>& running) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (std::uint64_t t = 1; running.load(); ++t) {
    const auto start = Clock::now();
    {
      std::lock_guard lock(peer.mutex);
      peer.waiting_since = start;
    }
    if (!co_await ping(peer, t, [](const velmora::ServerMessage&) {})) co_return;
    {
      std::lock_guard lock(peer.mutex);
      peer.waiting_since.reset();
      peer.waits_ms.emplace_back(start, ms_since(start));
    }
    timer.expires_after(5ms);
    co_await timer.async_wait(use_tuple);
  }
}

// Opens a document and waits for its state; none when the connection ended first.
net::awaitable<std::optional<std::vector<std::uint8_t>>> open(Peer& peer, std::string path,
                                                              std::string text) {
  const velmora::ClientMessage message = velmora::client::DocOpen{path, std::move(text)};
  if (!co_await velmora::send_message(peer.joined.sender, message)) co_return std::nullopt;
  while (true) {
    auto received = co_await velmora::receive_message(peer.joined.receiver);
    if (!received) co_return std::nullopt;
    if (auto* state = std::get_if<velmora::server::DocState>(&*received)) co_return state->update;
  }
}

// What the editor's messages came to: the relay's time over them and its refusals.
struct Sent {
  double relay_ms = 0;
  bool answered = false;
  std::size_t refused = 0;
  std::size_t accepted = 0;  // counted by the caller where it can tell
  std::string reason;
};

// Sends the messages, then a ping, and waits (at most `limit`) for its pong.
Sent send_all(net::io_context& io, Peer& editor, std::vector<velmora::ClientMessage> messages,
              double limit) {
  Sent sent;
  const auto start = Clock::now();
  auto task = [&]() -> net::awaitable<bool> {
    for (const auto& message : messages) {
      if (!co_await velmora::send_message(editor.joined.sender, message)) co_return false;
    }
    co_return co_await ping(editor, 1u << 30, [&](const velmora::ServerMessage& m) {
      if (auto* refused = std::get_if<velmora::server::NotAllowed>(&m)) {
        ++sent.refused;
        sent.reason = refused->reason;
      }
    });
  };
  auto done = net::co_spawn(io, task(), net::use_future);
  if (done.wait_for(std::chrono::duration<double>(limit)) == std::future_status::ready) {
    sent.answered = done.get();
  }
  sent.relay_ms = ms_since(start);
  return sent;
}

// The longest and the 99th-percentile wait of the others' pings sent since `since`, one still
// unanswered counted by how long it has waited so far.
std::pair<double, double> waits(const std::vector<Peer*>& others, Clock::time_point since) {
  std::vector<double> all;
  for (Peer* peer : others) {
    std::lock_guard lock(peer->mutex);
    for (const auto& [sent, waited] : peer->waits_ms) {
      if (sent >= since) all.push_back(waited);
    }
    if (peer->waiting_since && *peer->waiting_since >= since) {
      all.push_back(ms_since(*peer->waiting_since));
    }
  }
  if (all.empty()) return {0, 0};
  std::sort(all.begin(), all.end());
  return {all.back(), all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))]};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  spdlog::set_level(spdlog::level::off);  // stdout carries only the JSON lines
  velmora::bench::RelayRun run;
  if (!run.start("Bench")) velmora::fatal("bench relay didn't start");
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  Peer ann, bob, cid, dee;
  for (auto [peer, name] : {std::pair{&ann, "Ann"}, {&bob, "Bob"}, {&cid, "Cid"}}) {
    peer->joined = wait(net::co_spawn(io, join(run, name), net::use_future));
  }
  const std::string script = "res://bench.gd";
  auto state = wait(net::co_spawn(io, open(ann, script, "abcdef"), net::use_future));
  if (!state) velmora::fatal("bench open");
  auto decoded = ycrdt::decode_update(*state);
  if (!decoded || decoded->clients.empty()) velmora::fatal("bench open");
  const std::uint64_t base = decoded->clients.begin()->first;
  if (!wait(net::co_spawn(io, open(bob, script, ""), net::use_future)))
    velmora::fatal("bench open");

  std::atomic<bool> running{true};
  net::co_spawn(io, keep_pinging(bob, running), net::detached);
  net::co_spawn(io, keep_pinging(cid, running), net::detached);

  // Two updates of K inserts at one place.
  const std::size_t k = options.mib > 0 ? inserts_filling({base, 2}, options.mib) : options.inserts;
  std::vector<velmora::ClientMessage> updates;
  std::vector<std::size_t> sizes;
  for (std::uint64_t first : {std::uint64_t{1000}, 1000 + k}) {
    auto bytes = inserts_at_one_place({base, 2}, first, k);
    sizes.push_back(bytes.size());
    updates.push_back(velmora::client::DocUpdate{script, std::move(bytes)});
  }
  const auto inserts_start = Clock::now();
  Sent inserts = send_all(io, ann, std::move(updates), options.limit);
  auto [inserts_max, inserts_p99] = waits({&bob, &cid}, inserts_start);
  std::printf(
      "{\"case\":\"inserts\",\"inserts\":%zu,\"update_bytes\":[%zu,%zu],\"relay_ms\":%.0f,"
      "\"answered\":%s,\"refused\":%zu,\"reason\":\"%s\",\"others_max_ms\":%.1f,"
      "\"others_p99_ms\":%.1f}\n",
      k, sizes[0], sizes[1], inserts.relay_ms, inserts.answered ? "true" : "false", inserts.refused,
      inserts.reason.c_str(), inserts_max, inserts_p99);
  std::fflush(stdout);
  if (!inserts.answered) return 0;  // the relay is still busy; nothing more can be measured

  // Five inserts of almost 4 MiB into a script opened with 4 MiB, then another peer's open.
  const auto large_start = Clock::now();
  const std::string big = "res://big.gd";
  velmora::TextDoc doc = velmora::text_doc_new();
  auto big_state =
      wait(net::co_spawn(io, open(ann, big, std::string(4 * 1048576, 'a')), net::use_future));
  if (!big_state || !velmora::apply_remote_update(doc, *big_state)) velmora::fatal("bench open");
  (void)velmora::take_editor_edits(doc);
  std::vector<velmora::ClientMessage> large;
  for (int i = 0; i < 5; ++i) {
    velmora::apply_local_text(
        doc, velmora::shadow_text(doc) + std::string(4 * 1048576 - 64, static_cast<char>('b' + i)));
    for (auto& update : velmora::take_outgoing_updates(doc)) {
      large.push_back(velmora::client::DocUpdate{big, std::move(update)});
    }
  }
  Sent grown = send_all(io, ann, std::move(large), options.limit);
  const auto open_start = Clock::now();
  dee.joined = wait(net::co_spawn(io, join(run, "Dee"), net::use_future));
  auto opened = net::co_spawn(io, open(dee, big, ""), net::use_future);
  std::optional<std::vector<std::uint8_t>> got;
  if (opened.wait_for(std::chrono::duration<double>(options.limit)) == std::future_status::ready) {
    got = opened.get();
  }
  const double open_ms = ms_since(open_start);
  auto [large_max, large_p99] = waits({&bob, &cid}, large_start);
  std::printf(
      "{\"case\":\"large\",\"inserts\":5,\"relay_ms\":%.0f,\"answered\":%s,\"refused\":%zu,"
      "\"reason\":\"%s\",\"open_ms\":%.0f,\"open_ok\":%s,\"state_bytes\":%zu,"
      "\"others_max_ms\":%.1f,\"others_p99_ms\":%.1f}\n",
      grown.relay_ms, grown.answered ? "true" : "false", grown.refused, grown.reason.c_str(),
      open_ms, got ? "true" : "false", got ? got->size() : 0, large_max, large_p99);

  running = false;
  std::this_thread::sleep_for(50ms);
  for (Peer* peer : {&ann, &bob, &cid, &dee}) {
    net::co_spawn(io, velmora::close_connection(peer->joined.sender), net::detached);
  }
  std::this_thread::sleep_for(100ms);
  io.stop();
  for (auto& thread : threads) thread.join();
  return 0;
}
