/*
 * Runs the intake benchmark's floods from forked child processes inside the private network
 * namespace. fork_flooders forks children that each block reading a StartWord from their start
 * pipe, and start_floods writes the relay's port and host key to every one. Each child then either
 * keeps a churning set of idle TCP connections or runs coroutines that hold handshaken WebSocket
 * connections, until the plan's seconds run out. It writes its FloodReport as raw bytes to its
 * report pipe and exits, and finish_floods reads, sums and reaps them, so the calls go fork,
 * start, finish.
 */
#include "intake/flood.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "async/coro.hpp"
#include "base/fatal.hpp"
#include "intake/clients.hpp"

namespace velmora::bench::intake {

namespace {

using Clock = std::chrono::steady_clock;

// Connections one idle flooder process holds: its own open-file limit must fit them.
constexpr std::size_t per_idle_flooder = 10000;
// Processes that flood with handshakes, each running one thread of coroutines.
constexpr std::size_t handshake_flooders = 2;

sockaddr_in ipv4(const std::string& text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // A source address with port 0 leaves the choice of source port to the kernel at bind.
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, text.c_str(), &address.sin_addr);
  return address;
}

// Opens one connection from `from` to `to` within 2 s; -1 when it doesn't.
int open_idle(const sockaddr_in& from, const sockaddr_in& to) {
  // Non-blocking, so connect returns EINPROGRESS at once and the 2000 ms poll below bounds the
  // wait.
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
  // Writability only says the connect finished; SO_ERROR tells whether it succeeded.
  if (::poll(&watch, 1, 2000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
      error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a flooder reads before it starts.
struct StartWord {
  // Parent and child write and read this struct as raw bytes, relying on both being the same
  // program image after fork.
  std::uint16_t port = 0;
  Key32 host_key{};
};

// Keeps `count` idle connections open from `addresses` by turns, replacing its oldest with a
// new one as fast as it can, until `end`.
FloodReport flood_idle(const StartWord& start, const std::vector<std::string>& addresses,
                       std::size_t count, Clock::time_point end) {
  // The soft open-file limit, raised to the hard limit in run_flooder, caps the held set at
  // rlim_cur - 32, keeping 32 descriptors spare: with count 10000 and rlim_cur 1024, it holds 992.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const sockaddr_in to = ipv4(relay_lan_address, start.port);
  std::vector<sockaddr_in> sources;
  for (const auto& address : addresses) sources.push_back(ipv4(address, 0));
  FloodReport report;
  std::deque<int> open;
  while (Clock::now() < end) {
    // At the cap, the oldest connection goes before each new one, so the number held stays
    // constant while connections keep turning over.
    if (open.size() >= std::min<std::size_t>(count, files.rlim_cur - 32)) {
      // Reset rather than closed: no time-wait holds the address's ports.
      const linger reset{1, 0};
      ::setsockopt(open.front(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(open.front());
      open.pop_front();
    }
    // Sources rotate by attempts, failed ones included: with 9 addresses and 9 attempts made, the
    // next uses the first address again.
    const int fd = open_idle(sources[(report.opened + report.failed) % sources.size()], to);
    if (fd < 0) {
      ++report.failed;
      continue;
    }
    open.push_back(fd);
    ++report.opened;
  }
  // Connections still held at the deadline are closed normally.
  for (int fd : open) ::close(fd);
  return report;
}

// One held connection of a handshake flood: upgrade and handshake, then silence until the relay
// lets go, and again.
net::awaitable<void> hold_handshake(FloodReport& report, Target to, std::string from) {
  // Every coroutine shares `report` on a one-thread io_context, so the plain increments don't
  // interleave; the loop has no exit and ends only when run_until stops the context.
  auto executor = co_await net::this_coro::executor;
  while (true) {
    WebSocket ws(executor);
    auto channel = co_await open_channel(ws, from, to, std::chrono::seconds(30));
    if (!channel) {
      ++report.failed;
      // A short pause after a failure keeps a refusing relay from making the loop spin.
      co_await sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++report.opened;
    ++report.handshakes;
    beast::flat_buffer buffer;
    // The read's outcome is ignored: however it ends, the loop opens a fresh connection.
    co_await ws.async_read(buffer, use_tuple);  // the relay ends it: a time limit, or the gate
  }
}

FloodReport flood_handshakes(const StartWord& start, const std::vector<std::string>& addresses,
                             std::size_t held, Clock::time_point end) {
  // Concurrency hint 1: one thread runs every coroutine. With `held` 70 and 5 addresses, 350
  // coroutines run here.
  net::io_context io(1);
  FloodReport report;
  const Target to{relay_lan_address, start.port, start.host_key, {}};
  for (const auto& address : addresses) {
    for (std::size_t i = 0; i < held; ++i) {
      net::co_spawn(io, hold_handshake(report, to, address), net::detached);
    }
  }
  // Returns at `end` with coroutines still suspended; the report is read as it stands then.
  io.run_until(end);
  return report;
}

[[noreturn]] void run_flooder(int start_pipe, int report_pipe, const FloodPlan& plan,
                              const std::vector<std::string>& addresses, std::size_t count) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  StartWord start;
  // Blocks until start_floods writes; anything short of a whole StartWord ends the child with
  // status 1.
  if (::read(start_pipe, &start, sizeof start) != sizeof start) ::_exit(1);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(plan.seconds));
  const FloodReport report = plan.shape == FloodShape::Idle
                                 ? flood_idle(start, addresses, count, end)
                                 : flood_handshakes(start, addresses, plan.held, end);
  // _exit skips destructors and exit handlers of state the child inherited from the parent through
  // fork.
  if (::write(report_pipe, &report, sizeof report) != sizeof report) ::_exit(1);
  ::_exit(0);
}

Flooder fork_flooder(const FloodPlan& plan, const std::vector<std::string>& addresses,
                     std::size_t count) {
  int start[2], report[2];
  if (::pipe(start) != 0 || ::pipe(report) != 0) fatal("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fatal("fork");
  // The child keeps the start pipe's read end and the report pipe's write end; run_flooder never
  // returns.
  if (pid == 0) {
    ::close(start[1]);
    ::close(report[0]);
    run_flooder(start[0], report[1], plan, addresses, count);
  }
  ::close(start[0]);
  ::close(report[1]);
  // The parent keeps the other two ends.
  return {pid, start[1], report[0]};
}

}  // namespace

std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return fmt::format("couldn't make a network namespace: {}", std::strerror(errno));
  }
  for (const char* command : {"ip link set lo up", "ip addr add 10.0.0.1/8 dev lo"}) {
    if (std::system(command) != 0) return fmt::format("\"{}\" failed", command);
  }
  return {};
}

std::string flood_address(std::size_t i) {
  // The last octet runs 1 to 250, never 0: i = 251 gives 10.1.1.2. Addresses repeat after 62,500.
  return fmt::format("10.1.{}.{}", i / 250 % 250, i % 250 + 1);
}

std::string fresh_address(std::size_t n) {
  return fmt::format("10.2.{}.{}", n / 250 % 250, n % 250 + 1);
}

std::uint64_t listen_overflows() {
  // Two "TcpExt:" lines: the names, then the values in the same order.
  std::ifstream file("/proc/net/netstat");
  std::string names, values, line;
  while (std::getline(file, line)) {
    if (!line.starts_with("TcpExt:")) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream name_words(names), value_words(values);
  std::string name, value;
  // Names and values are read in step; a missing file or field gives 0.
  while (name_words >> name && value_words >> value) {
    if (name == "ListenOverflows") return std::stoull(value);
  }
  return 0;
}

std::vector<Flooder> fork_flooders(const FloodPlan& plan) {
  std::vector<std::string> all;
  // Idle flooders each take every address; handshake flooders get a share below.
  for (std::size_t i = 0; i < plan.addresses; ++i) all.push_back(flood_address(i));
  std::vector<Flooder> flooders;
  if (plan.shape == FloodShape::Idle) {
    // Connections go out in chunks of per_idle_flooder: 40500 gives four processes of 10000 and
    // one of 500.
    for (std::size_t left = plan.connections; left > 0;) {
      const std::size_t count = std::min(left, per_idle_flooder);
      flooders.push_back(fork_flooder(plan, all, count));
      left -= count;
    }
    return flooders;
  }
  // Each handshake flooder holds the connections of its share of the addresses.
  const std::size_t processes = std::min(plan.addresses, handshake_flooders);
  for (std::size_t p = 0; p < processes; ++p) {
    std::vector<std::string> mine;
    for (std::size_t i = p; i < all.size(); i += processes) mine.push_back(all[i]);
    flooders.push_back(fork_flooder(plan, mine, 0));
  }
  return flooders;
}

void start_floods(std::vector<Flooder>& flooders, std::uint16_t port, const Key32& host_key) {
  const StartWord start{port, host_key};
  for (auto& flooder : flooders) {
    // Flooders started before a failed write are already running when fatal is called.
    if (::write(flooder.start_pipe, &start, sizeof start) != sizeof start) fatal("pipe");
  }
}

FloodReport finish_floods(std::vector<Flooder>& flooders) {
  FloodReport all;
  for (auto& flooder : flooders) {
    FloodReport one;
    // A report that doesn't arrive whole adds nothing, but its flooder is still reaped; waitpid
    // waits for the child to pass its deadline.
    if (::read(flooder.report_pipe, &one, sizeof one) == sizeof one) {
      all.opened += one.opened;
      all.failed += one.failed;
      all.handshakes += one.handshakes;
    }
    ::waitpid(flooder.pid, nullptr, 0);
    ::close(flooder.start_pipe);
    ::close(flooder.report_pipe);
  }
  return all;
}

}  // namespace velmora::bench::intake
