#pragma once
// The intake benchmark's network and its floods: a network namespace of the process's own in
// which all of 10.0.0.0/8 is this computer, so every flooder and joiner has an address of its
// own, and flooder processes forked before any thread starts.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proto/records.hpp"

namespace velmora::bench::intake {

/// Moves this process into a network namespace of its own whose loopback holds 10.0.0.1/8; gives
/// the error's text when it can't (it needs root and `ip`).
std::string enter_private_network();

/// Where the relay listens inside that namespace, as the LAN sees it.
inline constexpr const char* relay_lan_address = "10.0.0.1";
/// The i-th flooding address: 10.1.x.y.
std::string flood_address(std::size_t i);
/// The n-th fresh joiner's address, one nobody else uses: 10.2.x.y.
std::string fresh_address(std::size_t n);

/// The kernel's count, in this namespace, of connections refused because a listen queue was
/// full.
std::uint64_t listen_overflows();

/// How a flood holds its connections.
enum class FloodShape {
  Idle,        ///< TCP connections that never send a byte
  Handshakes,  ///< WebSocket upgrades with the Noise handshake done, then silent
};

/// One flood: `connections` idle ones in all, or `held` handshaken ones per address, spread over
/// `addresses` addresses, for `seconds`.
struct FloodPlan {
  FloodShape shape = FloodShape::Idle;
  std::size_t addresses = 9;
  std::size_t connections = 40500;
  std::size_t held = 70;
  double seconds = 20;
};

/// What the flooders did: connections opened and failed, handshakes completed.
struct FloodReport {
  std::uint64_t opened = 0;
  std::uint64_t failed = 0;
  std::uint64_t handshakes = 0;
};

/// A flooder process and its two pipes.
struct Flooder {
  pid_t pid = -1;
  int start_pipe = -1;   // the relay's port and key go here, and the flood starts
  int report_pipe = -1;  // its report comes back here
};

/// Forks the flooders of `plan`; each waits for `start_floods`. Call before any thread starts.
std::vector<Flooder> fork_flooders(const FloodPlan& plan);

/// Starts every flooder against the relay at `port` with `host_key`.
void start_floods(std::vector<Flooder>& flooders, std::uint16_t port, const Key32& host_key);

/// Waits for every flooder to end and adds up their reports.
FloodReport finish_floods(std::vector<Flooder>& flooders);

}  // namespace velmora::bench::intake
