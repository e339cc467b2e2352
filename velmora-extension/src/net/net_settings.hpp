#pragma once
// What a network handle is started with. The defaults are the product's; tests give their own
// LAN port, per-user folder and a shorter second for the reconnection waits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "filesync/file_sync.hpp"
#include "proto/beacon.hpp"

namespace velmora {

struct NetSettings {
  /// UDP port LAN discovery listens on for beacons.
  std::uint16_t lan_port = beacon_port;
  /// The per-user folder (recent sessions, inbox port file, Google configuration); none means
  /// the system's, `platform::config_dir()`.
  std::optional<std::filesystem::path> config_dir;
  /// The length of one second of the session's waits (the wait after a loss, the back-off
  /// between attempts, a debug drop, the 600 s reconnection window). Texts still count seconds.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  /// How long a connection attempt may take before the relay answers the sign-in (with its
  /// decision or a note that the join waits for approval): a peer that takes the connection
  /// and then says nothing can't hold the session.
  std::chrono::nanoseconds attempt_answer_limit = std::chrono::seconds(20);
  /// How long a connection's downloads may make no progress before the file thread asks for
  /// them again (FileSync::stall_limit).
  std::chrono::nanoseconds download_stall_limit = default_download_stall_limit;
  /// How long the file thread waits before it tries again a host change that failed to land
  /// (FileSync::retry_delays).
  RetryDelays download_retry_delays{};
};

/// The per-user folder these settings name, created when missing; none when it can't be found
/// or made.
std::optional<std::filesystem::path> settings_config_dir(const NetSettings& settings);

}  // namespace velmora
