// Floods against the relay's front door, with the relay in this process (as many I/O threads as
// the host has) and fresh joins from another address timed throughout. Prints one JSON line.
// Usage: velmora-bench-intake [--connections N] [--seconds S] [--relay-files F]
//                             [--flood-addresses A]
//   1. Idle flood: for S seconds (default 20), flooder processes (at most 10,000 connections
//      each, forked before any thread starts, their own open-file limit raised to fit) keep N
//      TCP connections (default 20,000) open that never send a byte, opening a new one in place
//      of their oldest as fast as they can, from 127.0.0.2 or, with A above 1, by turns from A
//      addresses (127.2.x.y). The relay's process runs with a soft limit of F open files
//      (default 1,024, the usual default of a desktop session).
//   2. Handshake churn: for S seconds, complete Noise handshakes (hellos answered, so the
//      request code is known) from 127.0.0.3, 8 at a time, as fast as the relay answers.
//   Throughout both, and alone before them, a join every 100 ms, each given 15 s.
//   Each join comes from an address of its own (127.1.x.y), as a new person's would.
//   Figures: join times (median, max) and failures per phase, the relay process's open
//   descriptors at their peak, accepts failed for want of file handles, connections the flood
//   opened, handshakes answered a second (over the whole churn, and kept up over its second
//   half), and the minutes the kept-up rate needs on average to show a chosen request code
//   (331,776 values).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/coro.hpp"
#include "base/fatal.hpp"
#include "bench_args.hpp"
#include "crypto/handshake_state.hpp"
#include "crypto/join_proof.hpp"
#include "crypto/secure_channel.hpp"
#include "proto/hello.hpp"
#include "relay_run.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;
using velmora::use_tuple;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr velmora::bench::Usage usage{
    "velmora-bench-intake",
    "[--connections N] [--seconds S] [--relay-files F] [--flood-addresses A]"};

// Connections one flooder process holds: its own open-file limit must fit them.
constexpr std::size_t per_flooder = 10000;
// Request codes: four characters of a 24-letter alphabet.
constexpr double request_codes = 24.0 * 24 * 24 * 24;

struct Options {
  std::size_t connections = 20000;
  double seconds = 20;
  std::size_t relay_files = 1024;
  std::size_t flood_addresses = 1;
};

Options parse_options(int argc, char** argv) {
  velmora::bench::answer_help(usage, argc, argv);
  Options options;
  velmora::bench::for_each_option(
      usage, argc, argv, {"--connections", "--seconds", "--relay-files", "--flood-addresses"},
      [&](std::string_view flag, const char* value) {
        if (flag == "--connections") {
          options.connections =
              velmora::bench::count_argument(usage, value, "--connections", 1, 100000);
        } else if (flag == "--flood-addresses") {
          options.flood_addresses =
              velmora::bench::count_argument(usage, value, "--flood-addresses", 1, 60000);
        } else if (flag == "--seconds") {
          options.seconds = velmora::bench::seconds_argument(usage, value, "--seconds", 600);
        } else {
          options.relay_files =
              velmora::bench::count_argument(usage, value, "--relay-files", 256, 1048576);
        }
      });
  return options;
}

// --- The flooders: plain sockets in processes of their own ---------------------------------

// Opens one connection from `from` to 127.0.0.1:port within 2 s; -1 when it doesn't.
int open_idle(const sockaddr_in& from, const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  pollfd watch{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  if (::poll(&watch, 1, 2000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
      error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct FloodReport {
  std::uint64_t opened = 0;
  std::uint64_t failed = 0;
};

// The flood's source addresses: 127.0.0.2 alone, or `count` of 127.2.x.y.
std::vector<sockaddr_in> flood_sources(std::size_t count) {
  std::vector<sockaddr_in> sources(count);
  for (std::size_t i = 0; i < count; ++i) {
    sources[i].sin_family = AF_INET;
    const std::string text =
        count == 1 ? "127.0.0.2" : fmt::format("127.2.{}.{}", i / 250, i % 250 + 1);
    ::inet_pton(AF_INET, text.c_str(), &sources[i].sin_addr);
  }
  return sources;
}

// A flooder: reads the port, keeps `count` idle connections from `addresses` addresses open
// for `seconds`, replacing its oldest with a new one as fast as it can, writes its report and
// ends.
[[noreturn]] void run_flooder(int port_pipe, int report_pipe, std::size_t count,
                              std::size_t addresses, double seconds) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, count + 64);
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::uint16_t port = 0;
  if (::read(port_pipe, &port, sizeof port) != sizeof port) ::_exit(1);
  const std::vector<sockaddr_in> sources = flood_sources(addresses);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  FloodReport report;
  std::deque<int> open;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (open.size() >= std::min<std::size_t>(count, files.rlim_cur - 32)) {
      ::close(open.front());
      open.pop_front();
    }
    const int fd = open_idle(sources[(report.opened + report.failed) % sources.size()], to);
    if (fd < 0) {
      ++report.failed;
      continue;
    }
    open.push_back(fd);
    ++report.opened;
  }
  for (int fd : open) ::close(fd);
  if (::write(report_pipe, &report, sizeof report) != sizeof report) ::_exit(1);
  ::_exit(0);
}

struct Flooder {
  pid_t pid = -1;
  int port_pipe = -1;    // the parent writes the relay's port here
  int report_pipe = -1;  // and reads the report here
};

Flooder fork_flooder(std::size_t count, std::size_t addresses, double seconds) {
  int port[2], report[2];
  if (::pipe(port) != 0 || ::pipe(report) != 0) velmora::fatal("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) velmora::fatal("fork");
  if (pid == 0) {
    ::close(port[1]);
    ::close(report[0]);
    run_flooder(port[0], report[1], count, addresses, seconds);
  }
  ::close(port[0]);
  ::close(report[1]);
  return {pid, port[1], report[0]};
}

// --- Figures in the relay's process ------------------------------------------------------

std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Samples the process's open descriptors every 20 ms until stopped; keeps the peak.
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

struct JoinTimes {
  std::vector<double> ms;
  std::size_t failed = 0;

  double median() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

using WebSocket = beast::websocket::stream<beast::tcp_stream>;

// Connects from `from`, upgrades and runs the Noise handshake with our hello, within 15 s;
// gives the channel, or none when the relay refused or went quiet.
net::awaitable<std::optional<velmora::SecureChannel>> open_channel(WebSocket& ws,
                                                                   const std::string& from,
                                                                   std::uint16_t port,
                                                                   const velmora::Bytes32& key) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.bind({net::ip::make_address(from), 0}, ec);
  if (ec) co_return std::nullopt;
  beast::get_lowest_layer(ws).expires_after(15s);
  std::tie(ec) = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), port), use_tuple);
  if (!ec) std::tie(ec) = co_await ws.async_handshake("127.0.0.1", "/", use_tuple);
  if (ec) co_return std::nullopt;
  ws.binary(true);
  auto handshake = velmora::noise_initiator(key);
  auto hello = velmora::write_message(
      handshake, velmora::encode_client_hello({velmora::PROTOCOL_VERSION, "bench"}));
  auto [write_ec, written] = co_await ws.async_write(net::buffer(*hello), use_tuple);
  beast::flat_buffer buffer;
  auto [read_ec, n] = co_await ws.async_read(buffer, use_tuple);
  if (write_ec || read_ec) co_return std::nullopt;  // refused before the handshake
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  auto reply = velmora::read_message(handshake, {data, buffer.size()});
  if (!reply) co_return std::nullopt;
  auto server_hello = velmora::decode_server_hello(*reply);
  if (!server_hello || !server_hello->ok) co_return std::nullopt;
  auto transport = velmora::into_transport(std::move(handshake));
  if (!transport) co_return std::nullopt;
  co_return velmora::make_secure_channel(std::move(*transport));
}

// Signs in with the link over an open channel and waits for `Welcome`.
net::awaitable<bool> sign_in(WebSocket& ws, velmora::SecureChannel& channel,
                             const velmora::Bytes32& secret) {
  velmora::client::Join join;
  join.auth = velmora::auth_tag(secret, velmora::channel_handshake_hash(channel));
  join.name = "Fresh";
  auto frames = velmora::seal_message(channel, velmora::encode_client_message(join));
  if (!frames) co_return false;
  for (velmora::ByteSpan frame : *frames) {
    auto [ec, n] = co_await ws.async_write(net::buffer(frame.data(), frame.size()), use_tuple);
    if (ec) co_return false;
  }
  while (true) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return false;
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    auto opened = velmora::open_frame(channel, {data, buffer.size()});
    if (!opened) co_return false;
    if (!opened->has_value()) continue;
    auto message = velmora::decode_server_message(**opened);
    co_return message&& std::holds_alternative<velmora::server::Welcome>(*message);
  }
}

// The address of the n-th fresh joiner: one nobody else uses (127.1.0.1, 127.1.0.2, ...).
std::string fresh_address(std::size_t n) {
  return fmt::format("127.1.{}.{}", n / 250 % 250, n % 250 + 1);
}

// One join from a fresh address (admitted at once), timed up to its `Welcome`; none when it
// failed.
std::optional<double> time_join(net::io_context& io, const velmora::bench::RelayRun& relay,
                                std::size_t n) {
  const auto start = Clock::now();
  auto attempt = [](std::string from, std::uint16_t port, velmora::Bytes32 key,
                    velmora::Bytes32 secret) -> net::awaitable<bool> {
    WebSocket ws(co_await net::this_coro::executor);
    auto channel = co_await open_channel(ws, from, port, key);
    co_return channel&& co_await sign_in(ws, *channel, secret);
  };
  const bool ok = net::co_spawn(io,
                                attempt(fresh_address(n), relay.server->endpoint.port(),
                                        relay.keys.public_key, relay.secret),
                                net::use_future)
                      .get();
  if (!ok) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Joins every 100 ms, each from a fresh address, until `done` says so.
template <class Done>
JoinTimes time_joins(net::io_context& io, const velmora::bench::RelayRun& relay,
                     std::size_t& joiners, Done done) {
  JoinTimes times;
  while (!done()) {
    const auto next = Clock::now() + 100ms;
    if (auto ms = time_join(io, relay, joiners++)) {
      times.ms.push_back(*ms);
    } else {
      ++times.failed;
    }
    std::this_thread::sleep_until(next);
  }
  return times;
}

// --- The handshake churn ---------------------------------------------------------------

struct Churn {
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> answered{0};
  std::mutex codes_mutex;
  std::set<std::string> codes;
};

// Handshakes from 127.0.0.3 one after another, each to the relay's hello.
net::awaitable<void> churn_loop(Churn& churn, std::uint16_t port, velmora::Bytes32 host_key) {
  auto executor = co_await net::this_coro::executor;
  while (churn.running) {
    WebSocket ws(executor);
    auto channel = co_await open_channel(ws, "127.0.0.3", port, host_key);
    if (!channel) {
      co_await velmora::sleep_for(1ms);  // refused: try again at once, as a grinder would
      continue;
    }
    ++churn.answered;
    std::lock_guard lock(churn.codes_mutex);
    churn.codes.insert(velmora::request_code(velmora::channel_handshake_hash(*channel)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);

  // The flooders come first: a process with threads can't fork safely.
  std::vector<Flooder> flooders;
  for (std::size_t left = options.connections; left > 0;) {
    const std::size_t count = std::min(left, per_flooder);
    flooders.push_back(fork_flooder(count, options.flood_addresses, options.seconds));
    left -= count;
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

  velmora::bench::RelayRun relay;
  if (!relay.start("Bench")) velmora::fatal("the relay didn't start");
  net::io_context client_io;
  auto guard = net::make_work_guard(client_io);
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { client_io.run(); });

  // Alone.
  std::size_t joiners = 0;
  int alone_left = 10;
  JoinTimes alone = time_joins(client_io, relay, joiners, [&] { return alone_left-- == 0; });

  // The idle flood.
  DescriptorWatch descriptors;
  const std::uint16_t port = relay.server->endpoint.port();
  for (auto& flooder : flooders) {
    if (::write(flooder.port_pipe, &port, sizeof port) != sizeof port) velmora::fatal("pipe");
  }
  const auto flood_end = Clock::now() + std::chrono::duration<double>(options.seconds);
  JoinTimes flooded =
      time_joins(client_io, relay, joiners, [&] { return Clock::now() >= flood_end; });
  FloodReport flood;
  for (auto& flooder : flooders) {
    FloodReport one;
    if (::read(flooder.report_pipe, &one, sizeof one) == sizeof one) {
      flood.opened += one.opened;
      flood.failed += one.failed;
    }
    ::waitpid(flooder.pid, nullptr, 0);
  }
  const std::size_t flood_descriptors = descriptors.peak.exchange(0);

  // The handshake churn.
  Churn churn;
  std::vector<std::future<void>> loops;
  for (int i = 0; i < 8; ++i) {
    loops.push_back(
        net::co_spawn(client_io, churn_loop(churn, port, relay.keys.public_key), net::use_future));
  }
  // The second half shows the rate the churn keeps up, past any allowance at its start.
  const auto churn_start = Clock::now();
  const auto churn_half = churn_start + std::chrono::duration<double>(options.seconds / 2);
  const auto churn_end = churn_start + std::chrono::duration<double>(options.seconds);
  std::optional<std::pair<Clock::time_point, std::uint64_t>> half;
  JoinTimes churned = time_joins(client_io, relay, joiners, [&] {
    const auto now = Clock::now();
    if (!half && now >= churn_half) half.emplace(now, churn.answered.load());
    return now >= churn_end;
  });
  const auto churn_stop = Clock::now();
  const std::uint64_t answered = churn.answered;
  churn.running = false;
  for (auto& loop : loops) loop.wait();
  const auto seconds_between = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  const double answered_per_s = answered / seconds_between(churn_start, churn_stop);
  const double kept_per_s =
      half ? (answered - half->second) / seconds_between(half->first, churn_stop) : 0;

  const std::string text = log.str();
  std::size_t emfile = 0;
  for (auto at = text.find("Too many open files"); at != std::string::npos;
       at = text.find("Too many open files", at + 1)) {
    ++emfile;
  }
  guard.reset();
  for (auto& thread : client_threads) thread.join();

  std::printf(
      "{\"connections\": %zu, \"flood_addresses\": %zu, \"seconds\": %.0f, "
      "\"relay_files\": %zu, "
      "\"alone_join_ms_p50\": %.1f, \"alone_join_ms_max\": %.1f, "
      "\"flood_opened\": %llu, \"flood_failed\": %llu, \"flood_joins\": %zu, "
      "\"flood_joins_failed\": %zu, \"flood_join_ms_p50\": %.1f, \"flood_join_ms_max\": %.1f, "
      "\"flood_relay_fds_peak\": %zu, \"accepts_out_of_files\": %zu, "
      "\"churn_handshakes_per_s\": %.1f, \"churn_handshakes_per_s_kept\": %.1f, "
      "\"churn_codes_seen\": %zu, \"chosen_code_minutes\": %.0f, \"churn_joins\": %zu, "
      "\"churn_joins_failed\": %zu, "
      "\"churn_join_ms_p50\": %.1f, \"churn_join_ms_max\": %.1f, \"churn_relay_fds_peak\": %zu}\n",
      options.connections, options.flood_addresses, options.seconds, options.relay_files,
      alone.median(), alone.max(), static_cast<unsigned long long>(flood.opened),
      static_cast<unsigned long long>(flood.failed), flooded.ms.size(), flooded.failed,
      flooded.median(), flooded.max(), flood_descriptors, emfile, answered_per_s, kept_per_s,
      churn.codes.size(), kept_per_s > 0 ? request_codes / kept_per_s / 60 : -1.0,
      churned.ms.size(), churned.failed, churned.median(), churned.max(), descriptors.peak.load());
  return 0;
}
