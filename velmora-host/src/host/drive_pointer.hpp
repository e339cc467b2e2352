#pragma once
// The keeper of the session's address file in the host's Google Drive: while the host is
// signed in with Drive access, the file holds the session's current addresses, so that invite
// links carrying its id keep working when the tunnel's address changes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "google/drive.hpp"

namespace velmora {

class GoogleState;
class HostState;

/// The addresses the file publishes.
struct PublishedAddresses {
  std::optional<std::string> tunnel_host;  ///< while the tunnel is online
  std::vector<std::string> lan;            ///< empty in mode internet

  bool operator==(const PublishedAddresses&) const = default;
};

/// The keeper's rhythm.
struct DrivePointerSettings {
  std::chrono::milliseconds tick{3000};            ///< how often the addresses are looked at
  std::chrono::milliseconds failure_pause{30000};  ///< the wait after a failed request
};

/// The session's current addresses, read under the status lock.
PublishedAddresses published_addresses(HostState& host);

/// The pointer for `addresses` at Unix time `now`.
google::Pointer make_pointer(const HostState& host, const PublishedAddresses& addresses,
                             std::uint64_t now);

/// Keeps the address file current for as long as the runtime runs. Each tick it does nothing
/// until the host is signed in with Drive access, has an address to publish and the addresses
/// (or the lack of a file) call for an upload; it then uploads to the known file, or creates,
/// fills and shares a new one and stores its id as `pointer_id` in the settings file. Progress
/// and failures go to the activity log; a failure waits `failure_pause` before the next try. A
/// file that was made but couldn't be filled or shared is reused by the next try, not
/// forgotten, and a known file that Drive answers with 404 Not Found is replaced.
boost::asio::awaitable<void> run_drive_pointer(std::shared_ptr<GoogleState> google,
                                               std::shared_ptr<HostState> host,
                                               DrivePointerSettings settings = {});

}  // namespace velmora
