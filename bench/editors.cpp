// Editors typing into one shared document: N network handles join one relay in this process on
// 127.0.0.1, each opens the same document and types R edits per second for S seconds through a
// TextDoc, as the editor extension does, polling its handle every 0.2 ms. Each edit inserts four
// characters, so an editor's CRDT clock counts its edits: every handle measures, for each other
// editor's edit, the time from the edit to its arrival in its own document. Prints one JSON
// line:
// {"impl":"velmora","editors":N,"rate":R,"presence_hz":HZ,"initial_kib":K,"edits":E,"p50_ms":..,
//  "p99_ms":..,"converged":true,"dropped":0,"peak_rss_kb":K}
// With --initial-kib K the document starts as a script of K KiB: every editor opens it with that
// text, the relay keeps the first open's as its copy and sends it to all, so the cost of a large
// script shows. With --presence HZ every editor also moves its live presence HZ times a second
// (the session sends it at most every 50 ms). Each editor takes its events as poll() does and
// counts the times its session stopped being connected ("dropped").
// Usage: velmora-bench-editors [--editors N] [--seconds S] [--rate R] [--initial-kib K]
//                              [--presence HZ]

#include <stdlib.h>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.hpp"
#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "links/invite_link.hpp"
#include "net/net_handle.hpp"
#include "peak_rss.hpp"
#include "relay/intake.hpp"
#include "relay/policy.hpp"
#include "relay_run.hpp"
#include "textdoc/text_doc.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr velmora::bench::Usage usage{
    "velmora-bench-editors",
    "[--editors N] [--seconds S] [--rate R] [--initial-kib K] [--presence HZ]"};
constexpr const char* doc_path = "res://bench.gd";
/// Characters each edit inserts: an editor's clock in the document advances by this much.
constexpr std::uint64_t edit_length = 4;
constexpr auto poll_period = 200us;
/// How long joining, opening and the final convergence may take.
constexpr auto step_limit = 20s;

struct Options {
  std::size_t editors = 8;
  double seconds = 10;
  std::size_t rate = 20;
  std::size_t initial_kib = 0;
  std::size_t presence_hz = 0;  ///< 0: no presence
};

Options parse_options(int argc, char** argv) {
  using namespace velmora::bench;
  answer_help(usage, argc, argv);
  Options options;
  for_each_option(usage, argc, argv,
                  {"--editors", "--seconds", "--rate", "--initial-kib", "--presence"},
                  [&](std::string_view flag, const char* value) {
                    if (flag == "--editors")
                      options.editors = count_argument(usage, value, "--editors", 2, 32);
                    if (flag == "--rate")
                      options.rate = count_argument(usage, value, "--rate", 1, 1000);
                    if (flag == "--presence")
                      options.presence_hz = count_argument(usage, value, "--presence", 0, 100);
                    if (flag == "--seconds")
                      options.seconds = seconds_argument(usage, value, "--seconds", 3600);
                    if (flag == "--initial-kib") {
                      // The relay keeps documents of up to 4 MiB.
                      options.initial_kib = count_argument(usage, value, "--initial-kib", 0, 4095);
                    }
                  });
  return options;
}

// A script of exactly `bytes` bytes: lines of GDScript, ASCII only, so that any byte offset is a
// character boundary.
std::string initial_script(std::size_t bytes) {
  std::string script;
  script.reserve(bytes + 64);
  script += "extends Node\n\n";
  for (std::size_t n = 0; script.size() < bytes; ++n) {
    script += "var value_" + std::to_string(n) + " := " + std::to_string(n * 7 % 1000) + "\n";
    if (n % 8 == 7) script += "\nfunc step_" + std::to_string(n) + "(delta):\n\tpass\n\n";
  }
  script.resize(bytes);
  return script;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// What every editor's thread shares.
struct Run {
  Options options;
  std::size_t edits_each = 0;
  Clock::time_point start{};
  std::vector<std::uint64_t> client_ids;  // of each editor's document, set before `start`
  // When each editor made each edit, in nanoseconds of the steady clock.
  std::vector<std::unique_ptr<std::atomic<std::int64_t>[]>> sent_at;
};

struct Editor {
  std::size_t index = 0;
  std::unique_ptr<velmora::NetHandle> handle;
  velmora::TextDoc doc = velmora::text_doc_new();
  bool ready = false;
  std::vector<std::uint64_t> seen;  // edits of each editor that arrived here
  std::vector<double> latencies_ms;
  std::size_t made = 0;
  std::size_t dropped = 0;  // times the session left Connected while the editors typed
  bool failed = false;
};

bool is_connected(Editor& editor) {
  for (const auto& event : velmora::take_events(*editor.handle)) {
    const auto* status = std::get_if<velmora::net_event::Status>(&event);
    if (status && status->state == velmora::SessionState::Connected) return true;
  }
  return false;
}

// Applies the waiting deliveries to the editor's document, as poll() does; then notes which
// edits of the others have arrived.
void take_deliveries(Run& run, Editor& editor) {
  auto deliveries = velmora::take_doc_deliveries(*editor.handle);
  if (deliveries.empty()) return;
  for (const auto& delivery : deliveries) {
    if (delivery.path != doc_path) continue;
    if (!velmora::apply_remote_update(editor.doc, delivery.data)) editor.failed = true;
    if (delivery.kind == velmora::DocDeliveryKind::State) editor.ready = true;
  }
  (void)velmora::take_editor_edits(editor.doc);
  (void)velmora::take_outgoing_updates(editor.doc);
  if (run.client_ids.empty()) return;
  const auto now = Clock::now();
  const auto sv = ycrdt::doc_state_vector(*editor.doc.doc);
  for (std::size_t other = 0; other < run.client_ids.size(); ++other) {
    if (other == editor.index) continue;
    const std::uint64_t arrived = std::min<std::uint64_t>(
        ycrdt::state_of(sv, run.client_ids[other]) / edit_length, run.edits_each);
    for (auto k = editor.seen[other]; k < arrived; ++k) {
      const Clock::time_point sent{Clock::duration(run.sent_at[other][k].load())};
      editor.latencies_ms.push_back(ms_between(sent, now));
    }
    editor.seen[other] = std::max(editor.seen[other], arrived);
  }
}

// Moves the editor's caret in its live presence, as an editor does while someone types.
void move_presence(Editor& editor, std::size_t step) {
  velmora::PresenceLive presence;
  presence.kind = 1;
  presence.values[0] = static_cast<float>(step % 1000);
  presence.values[1] = static_cast<float>(editor.index);
  velmora::set_presence(*editor.handle, presence);
}

void make_edit(Run& run, Editor& editor, std::mt19937& random) {
  std::string text = velmora::shadow_text(editor.doc);
  const std::size_t at = random() % (text.size() + 1);
  const char letter = static_cast<char>('a' + (editor.index + editor.made) % 26);
  text.insert(at, std::string(edit_length - 1, letter) + "\n");
  (void)velmora::apply_local_text(editor.doc, text, at + edit_length);
  run.sent_at[editor.index][editor.made].store(Clock::now().time_since_epoch().count());
  ++editor.made;
  for (auto& update : velmora::take_outgoing_updates(editor.doc)) {
    const velmora::ClientMessage message = velmora::client::DocUpdate{doc_path, std::move(update)};
    if (!velmora::send_command(*editor.handle, message)) editor.failed = true;
  }
}

bool all_arrived(const Run& run, const Editor& editor) {
  for (std::size_t other = 0; other < editor.seen.size(); ++other) {
    if (other != editor.index && editor.seen[other] < run.edits_each) return false;
  }
  return true;
}

// An editor's heap has held its script many times before anyone types. A new thread's heap
// hasn't: its first copy of a long script would wait for the system to supply every page, and
// the first edits would measure that instead of the system under test. So each thread first
// fills and drops buffers as large as its edits' copies.
void warm_heap(std::size_t script_bytes) {
  for (int round = 0; round < 2; ++round) {
    std::string copy(script_bytes + 64, ' ');
    std::string grown(2 * (script_bytes + 64), ' ');
    // The compiler must not leave the buffers out.
    asm volatile("" : : "r"(copy.data()), "r"(grown.data()) : "memory");
  }
}

// One editor's thread: types at its rate until the time is up, then waits for the others'
// edits.
void type(Run& run, Editor& editor) {
  std::mt19937 random(static_cast<unsigned>(editor.index) + 1);
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / static_cast<double>(run.options.rate)));
  // Editors start their edits spread over one period, and their presence likewise.
  auto next_edit = run.start + period * editor.index / run.options.editors;
  const std::size_t hz = run.options.presence_hz;
  const auto presence_period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(hz ? 1.0 / static_cast<double>(hz) : 1.0));
  auto next_presence = run.start + presence_period * editor.index / run.options.editors;
  std::size_t moves = 0;
  auto poll = [&] {
    take_deliveries(run, editor);
    for (const auto& event : velmora::take_events(*editor.handle)) {
      const auto* status = std::get_if<velmora::net_event::Status>(&event);
      if (status && status->state != velmora::SessionState::Connected) ++editor.dropped;
    }
  };
  while (editor.made < run.edits_each) {
    poll();
    const auto now = Clock::now();
    if (now >= next_edit) {
      make_edit(run, editor, random);
      next_edit += period;
    }
    if (hz && now >= next_presence) {
      move_presence(editor, ++moves);
      next_presence += presence_period;
    }
    std::this_thread::sleep_for(poll_period);
  }
  const auto limit = Clock::now() + step_limit;
  while (!all_arrived(run, editor) && Clock::now() < limit) {
    poll();
    std::this_thread::sleep_for(poll_period);
  }
}

template <class Done>
bool poll_until(std::vector<Editor>& editors, Done&& done) {
  const auto limit = Clock::now() + step_limit;
  std::vector<bool> finished(editors.size(), false);
  while (Clock::now() < limit) {
    bool all = true;
    for (std::size_t i = 0; i < editors.size(); ++i) {
      if (!finished[i]) finished[i] = done(editors[i]);
      all = all && finished[i];
    }
    if (all) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  spdlog::set_level(spdlog::level::off);  // stdout carries only the JSON line
  std::string folder = fs::temp_directory_path() / "velmora-bench-editors-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  Run run;
  run.options = options;
  run.edits_each = static_cast<std::size_t>(options.seconds * static_cast<double>(options.rate));
  bool converged = false;
  std::size_t edits = 0;
  std::size_t dropped = 0;
  std::vector<double> latencies;
  {
    velmora::bench::RelayRun relay;
    if (!relay.start("Bench")) return 1;
    std::vector<Editor> editors(options.editors);
    for (std::size_t i = 0; i < editors.size(); ++i) {
      velmora::NetSettings settings;
      settings.config_dir = fs::path(folder) / ("editor" + std::to_string(i));
      auto handle = velmora::start_networking(settings);
      if (!handle) return 1;
      editors[i].index = i;
      editors[i].handle = std::move(*handle);
      editors[i].seen.assign(options.editors, 0);
      (void)velmora::join_local(*editors[i].handle, relay.server->endpoint.port(), relay.link,
                                "Editor " + std::to_string(i), false);
    }
    bool ok = poll_until(editors, is_connected);
    const std::string initial = initial_script(options.initial_kib * 1024);
    for (auto& editor : editors) {
      const velmora::ClientMessage open = velmora::client::DocOpen{doc_path, initial};
      ok = ok && velmora::send_command(*editor.handle, open);
    }
    ok = ok && poll_until(editors, [&](Editor& editor) {
           take_deliveries(run, editor);
           return editor.ready;
         });
    for (auto& editor : editors) {
      run.client_ids.push_back(editor.doc.doc->client_id);
      run.sent_at.push_back(std::make_unique<std::atomic<std::int64_t>[]>(run.edits_each));
    }
    if (ok) {
      // The clock starts once every thread is ready to type.
      std::barrier ready(static_cast<std::ptrdiff_t>(editors.size()),
                         [&]() noexcept { run.start = Clock::now() + 50ms; });
      std::vector<std::thread> threads;
      for (auto& editor : editors) {
        threads.emplace_back([&] {
          warm_heap(initial.size());
          ready.arrive_and_wait();
          type(run, editor);
        });
      }
      for (auto& thread : threads) thread.join();
    }
    converged = ok;
    const std::string text = velmora::shadow_text(editors[0].doc);
    for (auto& editor : editors) {
      edits += editor.made;
      dropped += editor.dropped;
      converged = converged && !editor.failed && all_arrived(run, editor) &&
                  velmora::shadow_text(editor.doc) == text;
      latencies.insert(latencies.end(), editor.latencies_ms.begin(), editor.latencies_ms.end());
    }
    converged = converged && text.size() == initial.size() + edits * edit_length;
    for (auto& editor : editors) velmora::release_networking(std::move(editor.handle));
  }
  fs::remove_all(folder);
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "{\"impl\":\"velmora\",\"editors\":%zu,\"rate\":%zu,\"presence_hz\":%zu,"
      "\"initial_kib\":%zu,\"edits\":%zu,\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"converged\":%s,"
      "\"dropped\":%zu,\"peak_rss_kb\":%ld}\n",
      options.editors, options.rate, options.presence_hz, options.initial_kib, edits,
      percentile(latencies, 0.5), percentile(latencies, 0.99), converged ? "true" : "false",
      dropped, velmora::bench::peak_rss_kb());
  return converged ? 0 : 1;
}
