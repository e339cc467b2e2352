#pragma once
// A relay in the benchmark's process on 127.0.0.1 (a port the system chooses), admitting every
// joiner at once, with the invite link that joins it; as many threads run its I/O as the host's
// runtime has.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "host/runtime.hpp"
#include "links/invite_link.hpp"
#include "relay/intake.hpp"
#include "relay/policy.hpp"
#include "relay/shared_folder.hpp"

namespace velmora::bench {

struct RelayRun {
  boost::asio::io_context io{static_cast<int>(host_worker_count)};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::vector<std::thread> threads;
  std::optional<RelayServer> server;
  HostKeypair keys;
  Bytes32 secret{};
  std::string link;

  RelayRun() = default;
  RelayRun(const RelayRun&) = delete;
  RelayRun& operator=(const RelayRun&) = delete;

  /// Starts the relay of session `name`, sharing `shared` when given; false when it couldn't.
  bool start(const std::string& name, const std::optional<std::filesystem::path>& shared = {}) {
    keys = generate_host_keypair();
    secret = random_bytes_32();
    auto relay = relay_new(name, secret, keys, io.get_executor());
    set_admission_switches(*relay, false, false);
    auto started = start_relay(relay, "127.0.0.1", 0);
    if (!started || (shared && !share_project_folder(relay, *shared))) return false;
    server = std::move(*started);
    InviteLink invite;
    invite.n = name;
    invite.pk = keys.public_key;
    std::copy(secret.begin(), secret.end(), invite.k.begin());
    link = encode_invite_link(invite);
    for (unsigned i = 0; i < host_worker_count; ++i) threads.emplace_back([this] { io.run(); });
    return true;
  }

  ~RelayRun() {
    if (server) server->stop();
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }
};

}  // namespace velmora::bench
