#pragma once
// A relay in the benchmark's process on 127.0.0.1 or another address (a port the system
// chooses), admitting every joiner at once, with the invite link that joins it; it runs on the
// host's own runtime (one main worker, a connection thread per processor the process may use).

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crypto/host_key.hpp"
#include "crypto/secrets.hpp"
#include "host/runtime.hpp"
#include "links/invite_link.hpp"
#include "relay/intake.hpp"
#include "relay/policy.hpp"
#include "relay/shared_folder.hpp"

namespace velmora::bench {

struct RelayRun {
  std::unique_ptr<Runtime> runtime;
  std::optional<RelayServer> server;
  HostKeypair keys;
  Bytes32 secret{};
  std::string link;

  RelayRun() = default;
  RelayRun(const RelayRun&) = delete;
  RelayRun& operator=(const RelayRun&) = delete;

  /// Starts the relay of session `name` listening on `address`, sharing `shared` when given;
  /// false when it couldn't.
  bool start(const std::string& name, const std::optional<std::filesystem::path>& shared = {},
             const std::string& address = "127.0.0.1") {
    auto started_runtime = start_host_runtime();
    if (!started_runtime) return false;
    runtime = std::move(*started_runtime);
    keys = generate_host_keypair();
    secret = random_bytes_32();
    auto relay = relay_new(name, secret, keys, runtime->io->get_executor(), {},
                           connection_executors(*runtime));
    set_admission_switches(*relay, false, false);
    auto started = start_relay(relay, address, 0);
    if (!started) return false;
    server = std::move(*started);
    // Sharing starts the watcher on the relay's executor, which the runtime already runs.
    if (shared && !share_project_folder(relay, *shared)) return false;
    InviteLink invite;
    invite.n = name;
    invite.pk = keys.public_key;
    std::copy(secret.begin(), secret.end(), invite.k.begin());
    link = encode_invite_link(invite);
    return true;
  }

  ~RelayRun() {
    if (server) server->stop();
    server.reset();  // its listener belongs to the runtime, which goes next
    if (runtime) (void)shut_down_host_runtime(std::move(runtime), std::chrono::seconds(10));
  }
};

}  // namespace velmora::bench
