// What one editor's large documents cost the host: velmora-host runs in a process of its own, and
// an editor opens D scripts, each with almost 4 MiB of text, and grows each toward the document
// limit (16 MiB) with inserts of almost 4 MiB, keeping them all open; it then leaves, and a second
// editor, who watched it leave, does the same with scripts of its own. The text is random words,
// so it doesn't compress much. Prints one JSON line per editor with what the relay took and
// refused (opens and updates), the host's resident memory at the start, at its peak so far and now:
// {"editor":"first","docs":D,"opened":..,"updates":..,"refused":..,"reason":"..",
//  "host_start_rss_kb":..,"host_peak_rss_kb":..,"host_rss_kb":..,"host_rss_after_leaving_kb":..}
// Usage: velmora-bench-doc-memory [--docs D] [--host PROGRAM]
//   D scripts per editor (default 30), PROGRAM the velmora-host to run (the one beside this
//   program by default).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "host_process.hpp"
#include "raw_peer.hpp"
#include "textdoc/text_doc.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using velmora::bench::RawPeer;

constexpr velmora::bench::Usage usage{"velmora-bench-doc-memory", "[--docs D] [--host PROGRAM]"};
/// Each piece of text: the largest open text the relay takes, less room for the update's own
/// bytes, so that the open and three inserts stay just under the document limit.
constexpr std::size_t piece_bytes = 4 * 1024 * 1024 - 1024;
constexpr int inserts_per_doc = 3;

struct Options {
  std::size_t docs = 30;
  std::filesystem::path host;
};

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  options.host = host_beside_this_program();
  for_each_option(usage, argc, argv, {"--docs", "--host"},
                  [&](std::string_view flag, const char* value) {
                    if (flag == "--docs") {
                      options.docs = count_argument(usage, value, "--docs", 1, 1024);
                    } else {
                      options.host = value;
                    }
                  });
  return options;
}

template <class T>
T wait(std::future<T> future) {
  if (future.wait_for(120s) != std::future_status::ready) velmora::fatal("bench step hung");
  return future.get();
}

// Random lower-case words separated by spaces and line ends, `bytes` long.
std::string random_words(std::mt19937& rng, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) {
    const std::size_t word = 2 + rng() % 9;
    for (std::size_t i = 0; i < word && text.size() < bytes; ++i) {
      text.push_back(static_cast<char>('a' + rng() % 26));
    }
    if (text.size() < bytes) text.push_back(rng() % 12 == 0 ? '\n' : ' ');
  }
  return text;
}

// What the relay did with one editor's messages.
struct Outcome {
  std::size_t opened = 0;
  std::size_t updates = 0;
  std::size_t refused = 0;  // updates and opens
  std::string reason;
};

// Receives until a message `done` says ends the wait, counting refusals; the message that ended
// it, none when the connection ended.
template <class Done>
net::awaitable<std::optional<velmora::ServerMessage>> receive_until(RawPeer& peer, Done done,
                                                                    Outcome& outcome) {
  auto counting = [&](const velmora::ServerMessage& message) {
    if (auto* refused = std::get_if<velmora::server::NotAllowed>(&message)) {
      ++outcome.refused;
      outcome.reason = refused->reason;
    }
    return done(message);
  };
  co_return co_await velmora::bench::receive_until(peer, counting);
}

// Receives until the pong of `t`, counting refusals; false when the connection ended.
net::awaitable<bool> until_pong(RawPeer& peer, std::uint64_t t, Outcome& outcome) {
  // Named: GCC 12 may destroy a temporary made inside a co_await expression twice.
  const velmora::ClientMessage ping = velmora::client::Ping{t};
  if (!co_await velmora::bench::send_sealed(peer, ping)) co_return false;
  auto pong = [t](const velmora::ServerMessage& m) {
    auto* p = std::get_if<velmora::server::Pong>(&m);
    return p && p->t == t;
  };
  co_return (co_await receive_until(peer, pong, outcome)).has_value();
}

// Opens one script and grows it (when the relay opens it); the local copy is dropped afterwards.
net::awaitable<bool> grow_doc(RawPeer& peer, const std::string& path, std::mt19937& rng,
                              Outcome& outcome) {
  const velmora::ClientMessage open =
      velmora::client::DocOpen{path, random_words(rng, piece_bytes)};
  if (!co_await velmora::bench::send_sealed(peer, open)) co_return false;
  auto answer = co_await receive_until(
      peer,
      [](const velmora::ServerMessage& m) {
        return std::holds_alternative<velmora::server::DocState>(m) ||
               std::holds_alternative<velmora::server::NotAllowed>(m);
      },
      outcome);
  if (!answer) co_return false;
  auto* state = std::get_if<velmora::server::DocState>(&*answer);
  if (!state) co_return true;
  ++outcome.opened;
  velmora::TextDoc doc = velmora::text_doc_new();
  if (!velmora::apply_remote_update(doc, state->update)) co_return false;
  (void)velmora::take_editor_edits(doc);
  for (int i = 0; i < inserts_per_doc; ++i) {
    velmora::apply_local_text(doc, velmora::shadow_text(doc) + random_words(rng, piece_bytes));
    for (auto& update : velmora::take_outgoing_updates(doc)) {
      const velmora::ClientMessage message = velmora::client::DocUpdate{path, std::move(update)};
      if (!co_await velmora::bench::send_sealed(peer, message)) co_return false;
      ++outcome.updates;
    }
  }
  co_return co_await until_pong(peer, outcome.opened, outcome);
}

// Grows `docs` scripts one after another; false when the connection ended.
bool grow_docs(net::io_context& io, RawPeer& peer, const std::string& prefix, std::size_t docs,
               std::uint32_t seed, Outcome& outcome) {
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < docs; ++i) {
    const std::string path = fmt::format("res://{}_{}.gd", prefix, i);
    if (!wait(net::co_spawn(io, grow_doc(peer, path, rng, outcome), net::use_future))) {
      return false;
    }
  }
  return true;
}

net::awaitable<bool> join(RawPeer& peer, const velmora::bench::HostRun& host, std::string name) {
  co_return co_await velmora::bench::join_relay(peer, host.port, host.keys.public_key, host.secret,
                                                std::move(name));
}

// One editor's scripts grown, with the host's memory right after.
struct Grown {
  Outcome outcome;
  long peak_rss = 0;
  long rss = 0;
};

// Grows `docs` scripts named after `editor` with random words from `seed`; ends the program
// when the editor's connection ends.
Grown grow_and_measure(net::io_context& io, RawPeer& peer, const velmora::bench::HostRun& host,
                       const std::string& editor, std::size_t docs, std::uint32_t seed) {
  Grown grown;
  if (!grow_docs(io, peer, editor, docs, seed, grown.outcome)) {
    velmora::fatal("the " + editor + " editor's connection ended");
  }
  grown.peak_rss = host.peak_rss_kb();
  grown.rss = host.rss_kb();
  return grown;
}

void print(const char* editor, std::size_t docs, const Grown& grown, long start_rss,
           long rss_after) {
  const Outcome& outcome = grown.outcome;
  std::printf(
      "{\"editor\":\"%s\",\"docs\":%zu,\"opened\":%zu,\"updates\":%zu,\"refused\":%zu,"
      "\"reason\":\"%s\",\"host_start_rss_kb\":%ld,\"host_peak_rss_kb\":%ld,"
      "\"host_rss_kb\":%ld,\"host_rss_after_leaving_kb\":%ld}\n",
      editor, docs, outcome.opened, outcome.updates, outcome.refused, outcome.reason.c_str(),
      start_rss, grown.peak_rss, grown.rss, rss_after);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  spdlog::set_level(spdlog::level::off);
  velmora::bench::HostRun host;
  if (auto failed = host.start(options.host, std::nullopt)) velmora::fatal(*failed);
  net::io_context io;
  auto guard = net::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  const long start_rss = host.rss_kb();

  auto first = std::make_unique<RawPeer>(io.get_executor());
  auto second = std::make_unique<RawPeer>(io.get_executor());
  if (!wait(net::co_spawn(io, join(*first, host, "First"), net::use_future)) ||
      !wait(net::co_spawn(io, join(*second, host, "Second"), net::use_future))) {
    velmora::fatal("an editor couldn't join");
  }
  const Grown grown = grow_and_measure(io, *first, host, "first", options.docs, 1);
  // The first editor leaves; the second sees it go.
  first.reset();
  Outcome after;
  if (!wait(net::co_spawn(io, velmora::bench::receive_until<velmora::server::PeerLeft>(*second),
                          net::use_future)) ||
      !wait(net::co_spawn(io, until_pong(*second, 0, after), net::use_future))) {
    velmora::fatal("the second editor's connection ended");
  }
  print("first", options.docs, grown, start_rss, host.rss_kb());

  const Grown again = grow_and_measure(io, *second, host, "second", options.docs, 2);
  second.reset();
  print("second", options.docs, again, start_rss, again.rss);
  io.stop();
  thread.join();
  return 0;
}
