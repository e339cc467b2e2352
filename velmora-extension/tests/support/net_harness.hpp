#pragma once
// Helpers of the network tests: a network handle with its own per-user folder, the events it
// gave collected as poll() would, and the real velmora-host to join.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/net_handle.hpp"
#include "support/host_harness.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

using namespace std::chrono_literals;

/// A started network handle, released at the end, with the events taken from it so far.
struct NetClient {
  explicit NetClient(NetSettings settings, const NetNamespace* netns = nullptr);
  ~NetClient();
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  /// Moves the waiting events into `events` (as poll() takes them).
  void pump();
  /// Pumps until an event after index `from` satisfies `match`; its index, or none after
  /// `limit`.
  std::optional<std::size_t> wait_event(const std::function<bool(const NetEvent&)>& match,
                                        std::size_t from = 0,
                                        std::chrono::milliseconds limit = 20s);
  /// Waits for a status event with this state (and this message, when given).
  std::optional<std::size_t> wait_status(SessionState state,
                                         std::optional<std::string> message = std::nullopt,
                                         std::size_t from = 0,
                                         std::chrono::milliseconds limit = 20s);
  /// The status events after `from` as "state: message" lines.
  std::vector<std::string> statuses(std::size_t from = 0) const;

  std::unique_ptr<NetHandle> handle;
  std::vector<NetEvent> events;
};

/// Settings for a test: the per-user folder `config`, every other setting the product's.
NetSettings test_settings(const std::filesystem::path& config);

/// "state: message" for a status event, "welcome N resumed" / "roster N" and the variant's
/// index for the others.
std::string event_text(const NetEvent& event);

/// The real velmora-host, headless, in LAN mode on a port the system chooses (or `port`) for
/// `project` under the temporary HOME `root`.
struct HostRun {
  HostRun(const std::filesystem::path& root, const std::filesystem::path& project,
          std::vector<std::string> extra = {}, const NetNamespace* netns = nullptr,
          std::optional<std::uint16_t> port = std::nullopt);

  /// The host's per-user folder.
  std::filesystem::path config() const;
  /// The app invite link for the session, built from the host's key and secret files (without
  /// addresses unless given).
  std::string link(std::vector<std::string> lan = {}) const;
  /// The host's public key in base64url.
  std::string key_text() const;
  /// Sends a command and waits for its answer line.
  std::optional<std::string> command(const std::string& line, const std::string& reply);

  std::filesystem::path root, project;
  std::unique_ptr<HostProcess> process;
  std::uint16_t port = 0;
  std::string session_name;
};

}  // namespace velmora::testing
