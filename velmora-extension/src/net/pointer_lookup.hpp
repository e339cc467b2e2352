#pragma once
// The session's address file in the host's Google Drive (read by the Google library's
// `read_drive_pointer`): the addresses it names go ahead of the invite link's own.

#include <string>
#include <vector>

#include "google/drive.hpp"

namespace velmora {

/// The addresses to try this attempt: "ws://{}/" for each of the file's LAN addresses, then
/// "wss://{}/" for its tunnel host, then each of the link's `urls` not already listed.
std::vector<std::string> pointer_targets(const google::Pointer& pointer,
                                         const std::vector<std::string>& urls);

}  // namespace velmora
