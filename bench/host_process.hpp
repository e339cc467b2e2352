#pragma once
// velmora-host in a process of its own, for benchmarks that measure the relay apart from its
// clients: headless, offline, sharing nothing, on a port the system chooses, letting in everyone
// with the link at once, optionally pinned to some processors through taskset. Its per-user
// folder and its project folder are in a temporary folder of its own.

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host_files.hpp"
#include "platform/child_process.hpp"

namespace velmora::bench {

/// The velmora-host beside this benchmark program in the build folder: what `--host` names
/// unless given.
inline std::filesystem::path host_beside_this_program() {
  return std::filesystem::canonical("/proc/self/exe").parent_path() / "velmora-host";
}

struct HostRun {
  boost::asio::io_context io;  // reads the child's output, all of it, so the host never waits
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::thread reader;
  std::optional<platform::Child> child;
  HostKeypair keys;  ///< the host's key pair, made here before it starts
  Key32 secret{};    ///< the session's secret, made here before it starts
  std::uint16_t port = 0;
  std::filesystem::path folder;  ///< the host's temporary per-user and project folders

  HostRun() = default;
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;
  ~HostRun() {
    // The host ends (SIGKILL), its output ends, and the readers with it.
    boost::asio::post(io, [this] {
      if (child) child->kill();
    });
    guard.reset();
    if (reader.joinable()) reader.join();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }

  /// Starts `program` (under taskset on `cpus` when given, as taskset's -c list) and waits for
  /// the port it listens on; the error when it doesn't say.
  std::optional<std::string> start(const std::filesystem::path& program,
                                   const std::optional<std::string>& cpus) {
    namespace fs = std::filesystem;
    std::string made = (fs::temp_directory_path() / "velmora-bench-host-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) return "couldn't make a temporary folder";
    folder = made;
    fs::create_directories(folder / "config");
    fs::create_directories(folder / "Bench");
    // The child finds its per-user folder here, not in the user's own, with the key pair and
    // the session secret made now, the host's own way, so that the clients know them.
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    const std::string project = fs::canonical(folder / "Bench").string();
    auto config = host_config_dir();
    if (!config) return "no per-user folder";
    auto made_keys = load_or_create_host_key(*config);
    auto made_secret = load_or_create_session_secret(project, false);
    if (!made_keys || !made_secret) return "couldn't make the host's key pair or secret";
    keys = *made_keys;
    secret = *made_secret;
    std::vector<std::string> args = {"--headless", "--offline", "--open", "--no-files", "--mode",
                                     "lan",        "--port",    "0",      "--project",  project};
    fs::path run = program;
    if (cpus) {
      args.insert(args.begin(), {"-c", *cpus, program.string()});
      run = "/usr/bin/taskset";
    }
    auto spawned = platform::spawn_child(io.get_executor(), run, args);
    if (!spawned) return "couldn't start " + run.string() + ": " + spawned.error().message();
    child.emplace(std::move(*spawned));
    auto found = std::make_shared<std::promise<std::optional<std::uint16_t>>>();
    auto port_future = found->get_future();
    boost::asio::co_spawn(io, read_output(std::move(*child->take_stdout()), found),
                          boost::asio::detached);
    boost::asio::co_spawn(io, read_output(std::move(*child->take_stderr()), nullptr),
                          boost::asio::detached);
    reader = std::thread([this] { io.run(); });
    if (port_future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return "the host didn't say its port within 20 s";
    }
    auto said = port_future.get();
    if (!said) return "the host ended before it said its port";
    port = *said;
    return std::nullopt;
  }

  /// The host's peak resident memory so far (VmHWM), in KiB; 0 when it can't be read.
  long peak_rss_kb() const { return status_kb("VmHWM:"); }

  /// The host's resident memory now (VmRSS), in KiB; 0 when it can't be read.
  long rss_kb() const { return status_kb("VmRSS:"); }

  /// Processor time the host has used so far (user and system), in seconds; 0 when it can't be
  /// read.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(child->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is the first, utime the 12th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i >= 12) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  /// The WebSocket address of its relay on this computer.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

 private:
  // A figure in KiB from the host's /proc status, by its field name; 0 when it can't be read.
  long status_kb(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return 0;
  }

  // Reads the lines of one of the host's outputs to its end; the port of the session banner
  // ("Session "Bench" on port 40123, host key ...") goes to `found`, when given.
  static boost::asio::awaitable<void> read_output(
      platform::LineReader out, std::shared_ptr<std::promise<std::optional<std::uint16_t>>> found) {
    constexpr std::string_view marker = " on port ";
    while (true) {
      auto line = co_await out.read_line();
      if (!line || !*line) break;
      const std::string& text = **line;
      const auto at = text.find(marker);
      if (!found || text.find("Session \"") == std::string::npos || at == std::string::npos) {
        continue;
      }
      std::uint16_t port = 0;
      const char* digits = text.data() + at + marker.size();
      std::from_chars(digits, text.data() + text.size(), port);
      found->set_value(port);
      found.reset();
    }
    if (found) found->set_value(std::nullopt);
  }
};

}  // namespace velmora::bench
