#include "host/startup.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/utf8.hpp"
#include "host/console.hpp"
#include "host/drive_pointer.hpp"
#include "host/editor_loop.hpp"
#include "host/google_state.hpp"
#include "host/headless.hpp"
#include "host/host_files.hpp"
#include "host/lan.hpp"
#include "host/link_commands.hpp"
#include "host/logging.hpp"
#include "host/options.hpp"
#include "host/runtime.hpp"
#include "host/status_file.hpp"
#include "host/tunnel.hpp"
#include "platform/stop_signals.hpp"
#include "relay/intake.hpp"
#include "relay/policy.hpp"
#include "relay/shared_folder.hpp"
#include "relay/uploads.hpp"

namespace velmora {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// What must be kept at the end of a run is done within this long of the session's end, the
// same 2 s that the runtime has to stop.
constexpr auto end_chores_limit = 2000ms;
// After SIGINT or SIGTERM the run has this long to end by itself; then the signal's own thread
// does what must be kept and ends the process, so that a stop signal ends the host within a
// second whatever its other threads are doing (a worker busy with one long step, a window
// waiting for a lock).
constexpr auto signal_stop_grace = 700ms;
// That last work is cut off this long after the signal.
constexpr auto signal_stop_limit = 950ms;

// What the end of a run must do however it ends: the settings file gets what waits for it, and
// no upload leaves its temporary file. Each part has a lock of its own, so the main thread and a
// stop signal's thread may both run them.
struct EndChores {
  std::shared_ptr<SettingsWriter> settings;
  std::shared_ptr<SharedFolder> share;
};

void do_end_chores(const EndChores& chores, std::chrono::steady_clock::time_point deadline) {
  if (chores.share) (void)close_uploads(*chores.share, deadline);
  if (chores.settings) (void)flush_settings(*chores.settings, deadline);
}

// The stop of the running session, from whichever source comes first, and the end of the run.
struct SessionEnd {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<void, HostError>> result;
  std::function<void()> on_finish;
  EndChores chores;
  bool signalled = false;  // a stop signal came: its thread watches the time
  bool done = false;       // the end chores ran: nothing is left for that thread

  void finish(Result<void, HostError> outcome) {
    std::lock_guard lock(mutex);
    if (!result) result = std::move(outcome);
    if (on_finish) on_finish();
    cv.notify_all();
  }
  // Calls `notify` at the end, or at once when it has already come.
  void when_finished(std::function<void()> notify) {
    std::lock_guard lock(mutex);
    if (result) notify();
    on_finish = std::move(notify);
  }
  Result<void, HostError> wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }
  void set_chores(EndChores run_chores) {
    std::lock_guard lock(mutex);
    chores = std::move(run_chores);
  }
  // The run's last step on the main thread.
  void end_run(std::chrono::steady_clock::time_point deadline) {
    EndChores run_chores;
    {
      std::lock_guard lock(mutex);
      run_chores = chores;
    }
    do_end_chores(run_chores, deadline);
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

// A stop signal: ends the session and, at the first, watches the run's end. The watch runs on
// the stop-signal thread itself, which is neither a worker nor the main thread, so neither a busy
// worker nor a blocked main thread can hold it: past the grace it does the end chores and ends
// the process, with status 0 as after any stop by a signal. No thread is started for it: with
// every other thread stuck, one of them may hold what starting a thread needs (the allocator's
// locks, say).
void stop_on_signal(const std::shared_ptr<SessionEnd>& end) {
  end->finish({});
  const auto signalled = std::chrono::steady_clock::now();
  EndChores chores;
  {
    std::unique_lock lock(end->mutex);
    if (std::exchange(end->signalled, true)) return;
    if (end->cv.wait_until(lock, signalled + signal_stop_grace, [&] { return end->done; })) {
      return;
    }
    chores = end->chores;
  }
  do_end_chores(chores, signalled + signal_stop_limit);
  // No flush of the logger or of standard output: a stuck thread may hold either.
  std::_Exit(0);
}

void start_logging(const HostOptions& options) {
  if (!options.editor) return log_to_standard_output();
  auto dir = host_config_dir();
  log_to_file(dir ? std::optional(*dir / "host.log") : std::nullopt);
}

std::string sharing_text(const HostOptions& options, HostState& state) {
  if (options.no_files) return "Project files aren't shared (--no-files)";
  auto shared = share_project_folder(state.relay, state.project_dir);
  if (!shared) return "Couldn't share project files: " + describe(shared.error());
  auto folder = current_share(*state.relay);
  return fmt::format("Sharing project files ({} files); replaced files are backed up in {}",
                     folder ? shared_file_count(*folder) : 0, ".velmora_backup");
}

// Writes the start notes, the sharing text and the banner to the activity log.
void log_start_notes(HostState& state, const HostOptions& options, const std::string& sharing) {
  if (options.open) host_log(state, "Open session: anyone with the link gets in without asking");
  if (options.offline) {
    host_log(state,
             "Offline: local network only, no Google; joiners are checked by the link and your "
             "approval");
  }
  host_log(state, sharing);
  if (!state.google && !options.offline) {
    host_log(state,
             "Google sign-in isn't set up (no google.json); joiners are checked by the link and "
             "your approval");
  }
}

void start_tunnel(const std::shared_ptr<HostState>& state) {
  auto port = state->read_status([](const HostStatus& status) { return status.port; });
  TunnelReport report{
      [state](TunnelStatus status) { set_tunnel_status(*state, std::move(status)); },
      [state](std::string line) { host_log(*state, line); }};
  net::co_spawn(state->runtime, run_tunnel(TunnelSettings{}, std::move(report), port),
                net::detached);
}

// The signing-key loader and the Drive address-file keeper, with a Google configuration only.
void start_google_tasks(const std::shared_ptr<HostState>& state) {
  if (!state->google) return;
  net::co_spawn(state->runtime, run_google_keys(state->google, state), net::detached);
  net::co_spawn(state->runtime, run_drive_pointer(state->google, state), net::detached);
}

// The relay already accepts connections; these are the host's own tasks.
void start_background_tasks(const std::shared_ptr<HostState>& state, const HostOptions& options) {
  if (state->mode != HostMode::Internet) start_lan_beacon(state);
  if (state->mode != HostMode::Lan) start_tunnel(state);
  if (options.local_file) start_status_file_writer(state, *options.local_file);
}

// Runs the editor or headless session until `end` is reached. Standard input is let go before
// this returns: a line read during the shutdown is never handed to a runtime that is going.
Result<void, HostError> run_session(const std::shared_ptr<HostState>& state,
                                    const HostOptions& options, net::io_context& io,
                                    const std::shared_ptr<SessionEnd>& end) {
  auto strand = net::make_strand(io);
  std::shared_ptr<InputSink> input;
  if (options.editor) {
    input = start_stdin_reader(
        [state, strand](std::string line) {
          net::post(strand, [state, line] { run_editor_command(*state, line); });
        },
        [state, strand, end] {
          net::post(strand, [state, end] {
            host_log(*state, editor_closed_line);
            end->finish({});
          });
        });
  } else {
    start_headless_reports(state, options.link_file,
                           [end](HostError error) { end->finish(unexpected(std::move(error))); });
    input = start_stdin_reader(
        [state, strand](std::string line) {
          net::post(strand, [state, line] {
            if (auto reply = run_headless_command(*state, line)) write_output_line(*reply);
          });
        },
        [] {});
  }
  auto outcome = end->wait();
  input->close();
  return outcome;
}

// Runs the host window on this thread; Ctrl-C and SIGTERM close it.
Result<void, HostError> run_window(std::shared_ptr<HostState> state, const HostWindows& windows,
                                   const std::shared_ptr<SessionEnd>& end) {
  auto close = std::make_shared<std::atomic<bool>>(false);
  end->when_finished([close] { *close = true; });
  return windows.run_gui(std::move(state), close);
}

// The host state over a new relay whose room holds the rules of the settings file; with
// --offline no Google configuration is read, so no Google request is ever made.
Result<std::shared_ptr<HostState>, HostError> build_host_state(
    const HostOptions& options, const fs::path& project, net::io_context& io,
    std::vector<net::any_io_executor> connection_executors) {
  auto project_dir = project.string();
  auto config = host_config_dir();
  if (!config) return unexpected(config.error());
  auto keypair = load_or_create_host_key(*config);
  if (!keypair) return unexpected(keypair.error());
  auto secret = load_or_create_session_secret(project_dir, options.new_secret);
  if (!secret) return unexpected(secret.error());
  auto settings = load_session_file(project_dir);
  auto state = std::make_shared<HostState>(*secret, host_settings(settings));
  state->runtime = io.get_executor();
  state->session_name = session_name_for(options.name, project);
  state->project_dir = project_dir;
  state->relay = relay_new(state->session_name, *secret, *keypair, io.get_executor(), {},
                           std::move(connection_executors));
  state->host_public_key = keypair->public_key;
  state->mode = options.mode;
  if (!options.offline) {
    if (auto google_config = google::load_google_config()) {
      state->google = google_state_new(std::move(*google_config));
    }
  }
  // The rules are in the room before the listener takes its first connection.
  apply_session_policy(*state->relay, policy_settings(settings), options.open,
                       state->google != nullptr);
  save_rule_changes(state, settings);
  if (state->google) set_token_verifier(*state->relay, host_token_verifier(*state->google));
  return state;
}

// Everything of a session that uses the runtime: the host state with its relay, the background
// tasks and the session itself, which `end` ends. All of it is let go when this returns, before
// the runtime is shut down and destroyed; what the runtime's own tasks still hold goes with them
// when it is.
Result<void, HostError> run_on_runtime(const HostOptions& options, const fs::path& project,
                                       const HostWindows& windows, net::io_context& io,
                                       const std::shared_ptr<SessionEnd>& end,
                                       std::vector<net::any_io_executor> connection_executors) {
  auto state = build_host_state(options, project, io, std::move(connection_executors));
  if (!state) return unexpected(state.error());
  auto address = options.mode == HostMode::Internet ? "127.0.0.1" : "0.0.0.0";
  auto bound = start_relay_listener((*state)->relay, address, options.port);
  if (!bound) return unexpected(bound.error());
  auto port = *bound;
  auto sharing = sharing_text(options, **state);
  end->set_chores({(*state)->settings_writer(), current_share(*(*state)->relay)});
  log_start_notes(**state, options, sharing);
  start_google_tasks(*state);
  auto addresses =
      options.mode != HostMode::Internet ? lan_addresses(port) : std::vector<std::string>{};
  (*state)->change_status([&](HostStatus& status) {
    status.port = port;
    status.lan_addresses = std::move(addresses);
  });
  host_log(**state, fmt::format("Session \"{}\" on port {}, host key {}", (*state)->session_name,
                                port, host_fingerprint(**state)));
  start_background_tasks(*state, options);
  return options.headless ? run_session(*state, options, io, end)
                          : run_window(*state, windows, end);
}

Result<void, HostError> start_session(const HostOptions& options, const fs::path& cwd,
                                      const HostWindows& windows) {
  std::error_code ec;
  auto chosen = options.project.value_or(cwd);
  auto project = fs::canonical(chosen, ec);
  if (ec) project = chosen;
  auto runtime = start_host_runtime();
  if (!runtime) {
    return unexpected(HostError{"couldn't start the runtime", {std::move(runtime.error())}});
  }
  auto end = std::make_shared<SessionEnd>();
  // Ctrl-C and SIGTERM end the session from the moment the runtime runs.
  platform::StopSignalWatch signals([end] { stop_on_signal(end); });
  auto outcome = run_on_runtime(options, project, windows, *(*runtime)->io, end,
                                connection_executors(**runtime));
  const auto stopping = std::chrono::steady_clock::now();
  (void)shut_down_host_runtime(std::move(*runtime), 2000ms);
  end->end_run(stopping + end_chores_limit);
  return outcome;
}

Result<void, HostError> run_program(std::span<const std::string> args, const HostWindows& windows) {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return unexpected(host_error("couldn't read the current folder", ec));
  auto line = parse_command_line(args);
  if (!line) return unexpected(line.error());
  if (line->help) {
    std::fputs(usage_text, stdout);
    return {};
  }
  const auto& options = line->options;
  start_logging(options);
  if (options.link_command) return run_link_command(*options.link_command, windows.invite_window);
  return start_session(options, cwd, windows);
}

}  // namespace

Result<std::uint16_t, HostError> start_relay_listener(const std::shared_ptr<Relay>& relay,
                                                      const std::string& address,
                                                      std::uint16_t port) {
  auto server = start_relay(relay, address, port);
  if (!server && port != 0) {
    spdlog::warn("port {} unavailable ({}); using a random port", port, server.error());
    server = start_relay(relay, address, 0);
  }
  if (!server) return unexpected(HostError{"couldn't listen for connections", {server.error()}});
  return server->endpoint.port();
}

std::string session_name_for(const std::optional<std::string>& name, const fs::path& project) {
  if (name) return repair_utf8(*name);
  fs::path folder = project;
  // "Game/" names the folder "Game": its last component is empty.
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  const std::string last = folder.filename().string();
  if (last.empty() || last == "." || last == "..") return "Godot session";
  return repair_utf8(last);
}

int run_host_program(std::span<const std::string> args, const HostWindows& windows) {
  auto outcome = run_program(args, windows);
  if (outcome) return 0;
  std::fputs(error_report(outcome.error()).c_str(), stderr);
  return 1;
}

}  // namespace velmora
