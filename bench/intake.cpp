// Floods against the relay's front door, with the relay in this process (as many I/O threads as
// the host has), each case in a network namespace of its own whose 10.0.0.0/8 is all this
// computer, so every flooder and joiner has an address of its own (needs root and `ip`). Each
// case prints one JSON line.
// Usage: velmora-bench-intake [--case C] [--flood-addresses A] [--connections N] [--held H]
//                             [--seconds S] [--relay-files F]
//   idle: flooder processes (forked before any thread starts) keep N idle TCP connections
//     (default 40,500: 4,500 an address for 9) open from A addresses (default 9) by turns,
//     replacing their oldest with a new one as fast as they can, for S seconds (default 20).
//   handshakes: A addresses each hold H connections (default 70) that upgrade and complete the
//     Noise handshake, then say nothing; each is opened again as soon as the relay lets it go.
//   During either, a join every 100 ms from a fresh address (10.2.x.y, as a new person's) and
//   one a second from 127.0.0.1 (an editor on the host's own computer), each given 15 s; before
//   it, 10 joins alone. Figures: joins and their times (median, 99th percentile, max), the
//   kernel's listen-queue overflows while the joins ran, the relay process's processor use in
//   cores, its open descriptors at their peak and accepts failed for want of file handles (the
//   relay's soft open-file limit is F, default 1,024, the usual desktop default).
//   rejoin: 32 editors behind one address join, then four times, 12 s apart, all drop at once
//     and come back with their resume tokens, each retrying every 2 s: per wave, how many were
//     back within 12 s, when the last was, and the attempts turned away.
//   churn: S seconds of handshakes from one address, 8 at a time, as fast as the relay answers,
//     abandoned after the hellos; then S seconds more from another address, each signed in with
//     the link (let in, then leaving). The rate kept up over each second half, and the hours it
//     needs on average to show a chosen request code (331,776 values).
//   Without --case: idle and handshakes from 9 and from 100 addresses, then rejoin and churn,
//   each in a process of its own.

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "intake/clients.hpp"
#include "intake/flood.hpp"
#include "relay_run.hpp"

namespace {

namespace net = boost::asio;
namespace intake = velmora::bench::intake;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr velmora::bench::Usage usage{
    "velmora-bench-intake",
    "[--case idle|handshakes|rejoin|churn] [--flood-addresses A] [--connections N] [--held H] "
    "[--seconds S] [--relay-files F]"};

// Request codes: four characters of a 24-letter alphabet.
constexpr double request_codes = 24.0 * 24 * 24 * 24;

struct Options {
  std::string which;  // empty: every case
  intake::FloodPlan plan;
  std::size_t relay_files = 1024;
};

Options parse_options(int argc, char** argv) {
  namespace bench = velmora::bench;
  bench::answer_help(usage, argc, argv);
  Options options;
  bench::for_each_option(
      usage, argc, argv,
      {"--case", "--flood-addresses", "--connections", "--held", "--seconds", "--relay-files"},
      [&](std::string_view flag, const char* value) {
        if (flag == "--case") {
          options.which = value;
          if (options.which != "idle" && options.which != "handshakes" &&
              options.which != "rejoin" && options.which != "churn") {
            bench::usage_error(usage, "unknown case " + options.which);
          }
        } else if (flag == "--flood-addresses") {
          options.plan.addresses = bench::count_argument(usage, value, flag.data(), 1, 60000);
        } else if (flag == "--connections") {
          options.plan.connections = bench::count_argument(usage, value, flag.data(), 1, 100000);
        } else if (flag == "--held") {
          options.plan.held = bench::count_argument(usage, value, flag.data(), 1, 1000);
        } else if (flag == "--seconds") {
          options.plan.seconds = bench::seconds_argument(usage, value, flag.data(), 600);
        } else {
          options.relay_files = bench::count_argument(usage, value, flag.data(), 256, 1048576);
        }
      });
  return options;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time of this process so far, in seconds.
double processor_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Samples the process's open descriptors every 20 ms until dropped; keeps the peak.
struct DescriptorWatch {
  std::atomic<bool> running{true};
  std::atomic<std::size_t> peak{0};
  std::thread thread{[this] {
    while (running) {
      peak = std::max(peak.load(), open_descriptors());
      std::this_thread::sleep_for(20ms);
    }
  }};
  ~DescriptorWatch() {
    running = false;
    thread.join();
  }
};

// The relay of a case, its clients' threads and what joins it from the LAN and from here.
struct CaseRun {
  velmora::bench::RelayRun relay;
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  intake::Target lan, local;

  bool start() {
    if (!relay.start("Bench", std::nullopt, "0.0.0.0")) return false;
    guard.emplace(io.get_executor());
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    lan = {intake::relay_lan_address, relay.server->endpoint.port(), relay.keys.public_key,
           relay.secret};
    local = lan;
    local.address = "127.0.0.1";
    return true;
  }

  ~CaseRun() {
    guard.reset();
    for (auto& thread : threads) thread.join();
  }
};

std::string join_figures(const char* name, const intake::JoinTimes& times) {
  return fmt::format(
      "\"{0}_joins\": {1}, \"{0}_joins_failed\": {2}, \"{0}_join_ms_p50\": {3:.1f}, "
      "\"{0}_join_ms_p99\": {4:.1f}, \"{0}_join_ms_max\": {5:.1f}",
      name, times.ms.size(), times.failed, times.percentile(0.5), times.percentile(0.99),
      times.max());
}

int run_flood(const Options& options, std::vector<intake::Flooder> flooders,
              const std::ostringstream& log) {
  CaseRun run;
  if (!run.start()) velmora::fatal("the relay didn't start");
  std::size_t fresh = 0;
  auto next_fresh = [&](std::size_t) { return intake::fresh_address(fresh++); };
  int alone_left = 10;
  const auto alone =
      intake::time_joins(run.io, run.lan, 100ms, next_fresh, [&] { return alone_left-- == 0; });

  DescriptorWatch descriptors;
  const double processor = processor_seconds();
  const auto start = Clock::now();
  intake::start_floods(flooders, run.lan.port, run.lan.host_key);
  // Joins from the second second on, while the flood is at full strength, to its end.
  const auto joins_end = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options.plan.seconds - 0.5));
  std::this_thread::sleep_for(1s);
  const auto overflows = intake::listen_overflows();
  intake::JoinTimes local;
  std::thread local_joins([&] {
    local = intake::time_joins(
        run.io, run.local, 1s, [](std::size_t) { return std::string("127.0.0.1"); },
        [&] { return Clock::now() >= joins_end; });
  });
  const auto flooded = intake::time_joins(run.io, run.lan, 100ms, next_fresh,
                                          [&] { return Clock::now() >= joins_end; });
  local_joins.join();
  const auto overflowed = intake::listen_overflows() - overflows;
  const double cores = (processor_seconds() - processor) / seconds_since(start);
  const auto flood = intake::finish_floods(flooders);

  std::size_t emfile = 0;
  const std::string text = log.str();
  for (auto at = text.find("Too many open files"); at != std::string::npos;
       at = text.find("Too many open files", at + 1)) {
    ++emfile;
  }
  std::printf(
      "{\"case\": \"%s\", \"flood_addresses\": %zu, \"connections\": %zu, \"held\": %zu, "
      "\"seconds\": %.0f, %s, %s, %s, \"flood_opened\": %llu, \"flood_failed\": %llu, "
      "\"flood_handshakes\": %llu, \"listen_overflows\": %llu, \"relay_cores\": %.2f, "
      "\"relay_fds_peak\": %zu, \"accepts_out_of_files\": %zu}\n",
      options.plan.shape == intake::FloodShape::Idle ? "idle" : "handshakes",
      options.plan.addresses, options.plan.connections, options.plan.held, options.plan.seconds,
      join_figures("alone", alone).c_str(), join_figures("fresh", flooded).c_str(),
      join_figures("local", local).c_str(), static_cast<unsigned long long>(flood.opened),
      static_cast<unsigned long long>(flood.failed),
      static_cast<unsigned long long>(flood.handshakes),
      static_cast<unsigned long long>(overflowed), cores, descriptors.peak.load(), emfile);
  std::fflush(stdout);
  return 0;
}

int run_rejoin() {
  CaseRun run;
  if (!run.start()) velmora::fatal("the relay didn't start");
  constexpr std::size_t editors = 32;
  const auto waves = intake::rejoin_room(run.io, run.lan, "10.3.0.1", editors, 5, 12s, 2s);
  std::string figures;
  for (const auto& wave : waves) {
    if (!figures.empty()) figures += ", ";
    figures += fmt::format("{{\"back\": {}, \"all_back_ms\": {:.0f}, \"refused\": {}}}", wave.back,
                           wave.all_back_ms, wave.refused);
  }
  std::printf("{\"case\": \"rejoin\", \"editors\": %zu, \"waves\": [%s]}\n", editors,
              figures.c_str());
  std::fflush(stdout);
  return 0;
}

int run_churn(const Options& options) {
  CaseRun run;
  if (!run.start()) velmora::fatal("the relay didn't start");
  const double seconds = options.plan.seconds;
  const auto dropped = intake::grind_handshakes(run.io, run.lan, "10.4.0.1", 8, seconds, false);
  const auto admitted = intake::grind_handshakes(run.io, run.lan, "10.4.0.2", 8, seconds, true);
  auto kept = [](const intake::Grind& grind) {
    return grind.seconds_after_half > 0 ? grind.answered_after_half / grind.seconds_after_half : 0;
  };
  auto hours = [](double rate) { return rate > 0 ? request_codes / rate / 3600 : -1.0; };
  std::printf(
      "{\"case\": \"churn\", \"seconds\": %.0f, \"handshakes\": %llu, "
      "\"handshakes_per_s_kept\": %.2f, \"chosen_code_hours\": %.1f, "
      "\"admitted_handshakes\": %llu, \"admitted_handshakes_per_s_kept\": %.2f, "
      "\"admitted_chosen_code_hours\": %.1f}\n",
      seconds, static_cast<unsigned long long>(dropped.answered), kept(dropped),
      hours(kept(dropped)), static_cast<unsigned long long>(admitted.answered), kept(admitted),
      hours(kept(admitted)));
  std::fflush(stdout);
  return 0;
}

// One case in this process: its own network first, then its flooders, then the relay.
int run_case(Options options) {
  if (auto error = intake::enter_private_network(); !error.empty()) {
    std::fprintf(stderr, "velmora-bench-intake: %s (it needs root and `ip`)\n", error.c_str());
    return 1;
  }
  std::vector<intake::Flooder> flooders;
  const bool flood = options.which == "idle" || options.which == "handshakes";
  if (flood) {
    options.plan.shape =
        options.which == "idle" ? intake::FloodShape::Idle : intake::FloodShape::Handshakes;
    flooders = intake::fork_flooders(options.plan);  // a process with threads can't fork safely
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, options.relay_files);
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Only warnings and errors are kept, to count the accepts that ran out of file handles.
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>(
      "bench", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);
  if (flood) return run_flood(options, std::move(flooders), log);
  if (options.which == "rejoin") return run_rejoin();
  return run_churn(options);
}

// Every case, each run by this program in a process of its own.
int run_all(const char* self, const Options& options) {
  std::vector<std::vector<std::string>> cases;
  for (const char* shape : {"idle", "handshakes"}) {
    for (const char* addresses : {"9", "100"}) {
      cases.push_back({"--case", shape, "--flood-addresses", addresses});
    }
  }
  cases.push_back({"--case", "rejoin"});
  cases.push_back({"--case", "churn"});
  int status = 0;
  for (auto& args : cases) {
    std::string command = fmt::format("'{}'", self);
    for (const auto& arg : args) command += " " + arg;
    command += fmt::format(" --connections {} --held {} --seconds {} --relay-files {}",
                           options.plan.connections, options.plan.held, options.plan.seconds,
                           options.relay_files);
    if (std::system(command.c_str()) != 0) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (options.which.empty()) {
    return run_all(std::filesystem::read_symlink("/proc/self/exe").c_str(), options);
  }
  return run_case(options);
}
