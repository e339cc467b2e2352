/*
 * Implements the network test helpers. NetClient starts a networking handle, optionally inside a
 * network namespace, moves its events into a vector on each pump, and polls that vector to wait
 * for a match. HostRun launches the host headless in LAN mode and reads its port from the startup
 * banner. It also builds invite links from the key and secret files the host keeps under the
 * temporary home.
 */
#include "support/net_harness.hpp"

#include <thread>

#include <fmt/format.h>

#include "host/host_files.hpp"
#include "links/invite_link.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

// Failing to start leaves handle empty and records a test failure instead of throwing, so the test
// keeps running.
NetClient::NetClient(NetSettings settings, const NetNamespace* netns) {
  auto start = [&] {
    auto started = start_networking(std::move(settings));
    if (started) handle = std::move(*started);
  };
  // Threads made inside the namespace keep it: the runtime's sockets live there.
  if (netns)
    netns->run_inside(start);
  else
    start();
  if (!handle) ADD_FAILURE() << "networking didn't start";
}

// Gives the handle back to the networking runtime by move.
NetClient::~NetClient() {
  release_networking(std::move(handle));
}

void NetClient::pump() {
  for (auto& event : take_events(*handle)) events.push_back(std::move(event));
}

std::optional<std::size_t> NetClient::wait_event(const std::function<bool(const NetEvent&)>& match,
                                                 std::size_t from,
                                                 std::chrono::milliseconds limit) {
  // The deadline is fixed once. Each pass pumps, then rescans every event from `from`, including
  // ones taken by earlier pumps, and sleeps 10 ms. The check comes after the scan, so even a zero
  // limit gets one pump.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pump();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (match(events[i])) return i;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<std::size_t> NetClient::wait_status(SessionState state,
                                                  std::optional<std::string> message,
                                                  std::size_t from,
                                                  std::chrono::milliseconds limit) {
  return wait_event(
      [&](const NetEvent& event) {
        const auto* status = std::get_if<net_event::Status>(&event);
        // With no message given, any message matches; with one, it must be equal.
        return status && status->state == state && (!message || status->message == *message);
      },
      from, limit);
}

std::vector<std::string> NetClient::statuses(std::size_t from) const {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (std::holds_alternative<net_event::Status>(events[i]))
      lines.push_back(event_text(events[i]));
  }
  return lines;
}

NetSettings test_settings(const fs::path& config) {
  NetSettings settings;
  settings.config_dir = config;
  return settings;
}

std::string event_text(const NetEvent& event) {
  if (const auto* status = std::get_if<net_event::Status>(&event)) {
    return fmt::format("{}: {}", session_state_word(status->state), status->message);
  }
  if (const auto* welcome = std::get_if<net_event::Welcome>(&event)) {
    return fmt::format("welcome {}{}", welcome->you, welcome->resumed ? " resumed" : "");
  }
  if (const auto* roster = std::get_if<net_event::Roster>(&event)) {
    return fmt::format("roster {}", roster->peers.size());
  }
  // Other events give only their variant index, e.g. "event 3".
  return fmt::format("event {}", event.index());
}

HostRun::HostRun(const fs::path& root, const fs::path& project, std::vector<std::string> extra,
                 const NetNamespace* netns, std::optional<std::uint16_t> fixed_port)
    : root(root), project(project) {
  fs::create_directories(project);
  std::vector<std::string> args = lan_args(project, {"--headless"});
  if (fixed_port) {
    // Rewrites the value after each "--port" flag. The bound stops one short of the end, so args[i
    // + 1] always exists; without a fixed port, the value from lan_args stays.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--port") args[i + 1] = std::to_string(*fixed_port);
    }
  }
  args.insert(args.end(), extra.begin(), extra.end());
  process = std::make_unique<HostProcess>(args, root, netns);
  // If the banner never shows " on port ", port stays 0 and session_name stays empty.
  if (!process->wait_output([](const std::string& o) { return o.find(" on port ") != o.npos; })) {
    ADD_FAILURE() << "velmora-host didn't start: " << process->out << process->err;
    return;
  }
  // The banner's port text is parsed with std::stoi, which throws on non-numeric text, and is then
  // narrowed to 16 bits.
  port = static_cast<std::uint16_t>(std::stoi(port_from_banner(process->out)));
  // The session takes the project folder's last component, e.g. "Game" for root/Game.
  session_name = project.filename().string();
}

fs::path HostRun::config() const {
  return root / "config" / "Velmora";
}

std::string HostRun::link(std::vector<std::string> lan) const {
  InviteLink invite;
  invite.n = session_name;
  invite.l = std::move(lan);
  auto key = decode_key32(key_text());
  if (key) invite.pk = *key;
  ConfigHome home(root);
  // fs::canonical needs the folder to exist, which the constructor ensured with
  // create_directories.
  auto secret_file = session_file_path(fs::canonical(project).string(), "secret");
  auto secret = secret_file ? read_file(*secret_file) : std::nullopt;
  // Only a secret of exactly 32 bytes is copied; otherwise invite.k keeps its default, just as pk
  // does when the key text won't decode.
  if (secret && secret->size() == 32) std::copy(secret->begin(), secret->end(), invite.k.begin());
  return encode_invite_link(invite);
}

std::string HostRun::key_text() const {
  return public_key_text(config() / "host_key.bin");
}

std::optional<std::string> HostRun::command(const std::string& line, const std::string& reply) {
  return process->reply_to(line, reply);
}

}  // namespace velmora::testing
