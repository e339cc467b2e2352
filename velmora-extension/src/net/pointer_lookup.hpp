#pragma once
// The session's address file in the host's Google Drive: reading it without a sign-in (the
// file is shared with anybody who has its id; the request carries the configuration's API key)
// and putting the addresses it names ahead of the invite link's own.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "google/config.hpp"
#include "google/drive.hpp"
#include "google/google_error.hpp"
#include "google/json_reader.hpp"

namespace velmora {

/// Reads an address file's bytes strictly: `v`, `session_name`, `lan`, `status` and
/// `updated_at` must be there with their types, `tunnel_host` is a string, null or absent,
/// other members are ignored, a member given twice and anything after the value are errors.
Result<google::Pointer, google::JsonError> parse_pointer(std::string_view text);

/// GETs file `file_id` from Drive (`endpoints.drive`, "/files/{id}?alt=media&key={key}", no
/// authorization) within 20 s. A request without a reply is a network error; a status outside
/// 2xx is "couldn't read the session address (Drive {status} {reason})"; a body that isn't an
/// address file is "session address file is damaged: {}".
boost::asio::awaitable<Result<google::Pointer, google::GoogleError>> read_drive_pointer(
    google::GoogleEndpoints endpoints, std::string file_id, std::string api_key);

/// The addresses to try this attempt: "ws://{}/" for each of the file's LAN addresses, then
/// "wss://{}/" for its tunnel host, then each of the link's `urls` not already listed.
std::vector<std::string> pointer_targets(const google::Pointer& pointer,
                                         const std::vector<std::string>& urls);

}  // namespace velmora
