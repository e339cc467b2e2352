#pragma once
// Test helpers: a host state with its relay, the real velmora-host program
// with pipes, and a private network namespace with its own 10.x addresses.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host_state.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

/// Points HOME and XDG_CONFIG_HOME of this process at `root`, restoring them at the end.
struct ConfigHome {
  explicit ConfigHome(const std::filesystem::path& root);
  ~ConfigHome();
  std::optional<std::string> old_home, old_xdg;
};

/// The whole file, or none.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// The settings file once every settings change made so far is written (the writer works on
/// the blocking pool); none without a file.
std::optional<std::string> saved_settings_text(HostState& state);

/// A copy of the host's activity log.
std::deque<std::string> activity_log(const HostState& state);

/// Replaces the host's LAN addresses.
void set_lan_addresses(HostState& state, std::vector<std::string> addresses);

/// Checks `done` every 20 ms until it holds; false when it still doesn't after `limit` (longer
/// in sanitizer builds).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Waits until `path` holds a text for which `done` is true; the text last read either way.
std::optional<std::string> wait_file(const std::filesystem::path& path,
                                     const std::function<bool(const std::string&)>& done);

/// A host state for `session_name` on `project_dir` with a fresh host key, the project's
/// secret (kept under the current HOME) and a relay whose connections run on `io`; the room
/// holds the default settings' rules, and every change of them is saved as the host saves it.
/// The settings still waiting to be written are written when the state goes.
std::shared_ptr<HostState> make_host_state(const std::string& session_name,
                                           const std::string& project_dir,
                                           boost::asio::io_context& io);

/// A network namespace with a veth pair holding 10.x addresses, deleted at the end; `ok` is
/// false when namespaces can't be made here (not root, no `ip netns`).
struct NetNamespace {
  NetNamespace();
  ~NetNamespace();
  bool ok = false;
  std::string name;
  std::string address_a, address_b;  // the two private addresses inside
  /// Runs `make` on a thread that entered the namespace, so sockets it opens live there.
  void run_inside(const std::function<void()>& make) const;
};

/// velmora-host run with pipes on standard input, output and error; killed at the end.
struct HostProcess {
  /// Runs `program` (the program under test when none) with `args`.
  HostProcess(const std::vector<std::string>& args, const std::filesystem::path& config_root,
              const NetNamespace* netns = nullptr, std::vector<std::string> extra_env = {},
              const std::optional<std::filesystem::path>& program = std::nullopt);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  /// Writes text to the program's standard input.
  void write_input(const std::string& text);
  /// Writes `line` and a line end; gives how much output came before it, for `wait_line`.
  std::size_t send_line(const std::string& line);
  /// Writes `line` and a line end, then waits for an output line after it that starts with
  /// `prefix`.
  std::optional<std::string> reply_to(const std::string& line, const std::string& prefix);
  /// Closes the program's standard input.
  void close_input();
  /// Reads output until `done` holds for standard output or the limit (longer in sanitizer
  /// builds) passes.
  bool wait_output(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Waits for a line of standard output that starts with `prefix`, after `from` bytes.
  std::optional<std::string> wait_line(const std::string& prefix, std::size_t from = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Whether the program still runs.
  bool running();
  /// Sends a signal.
  void signal(int number);
  /// Waits for the exit and gives its status (-1 when it had to be killed past the limit, longer
  /// in sanitizer builds).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Reads whatever is available for `period`.
  void drain(std::chrono::milliseconds period);

  int pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  std::string out, err;
  std::optional<int> exit_status;

 private:
  void pump(std::chrono::milliseconds wait);
};

/// The program under test.
std::filesystem::path host_binary();

/// The options that run the program on `project` in LAN mode (no tunnel, so nothing leaves
/// this computer) on a port the system chooses, followed by `extra`.
std::vector<std::string> lan_args(const std::filesystem::path& project,
                                  const std::vector<std::string>& extra);

/// A temporary HOME holding a fresh project folder, for runs of the real program.
struct HostRunFixture : ::testing::Test {
  explicit HostRunFixture(const std::string& project_name);
  TempDir root;
  std::filesystem::path project;  ///< root/<project_name>, made at the start
  std::filesystem::path config;   ///< the program's per-user folder under root
  /// `lan_args` for the project, followed by `extra`.
  std::vector<std::string> args(const std::vector<std::string>& extra) const;
  /// Where the program keeps the project's session file of that kind ("json", "secret").
  std::filesystem::path session_file(const std::string& kind) const;
};

/// The port named in the program's start-up line ("... on port N, ..."); empty without one.
std::string port_from_banner(const std::string& out);

/// The public half of the host key file at `key_file`, base64url-encoded as in invite links.
std::string public_key_text(const std::filesystem::path& key_file);

/// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

/// The value after "key=" in an invite link ("pk" in the query, "k" after '#').
std::string link_value(const std::string& link, const std::string& key);

/// The clients' own runtime on a thread, stopped and joined at the end whatever happens.
struct ClientRuntime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~ClientRuntime() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace velmora::testing
