#pragma once
// The session's address file in Google Drive: its content (`Pointer`) and the few Drive v3
// requests the host makes with it (create, upload, share).

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "google/config.hpp"
#include "google/google_error.hpp"
#include "google/json_reader.hpp"
#include "http/http_client.hpp"

namespace velmora::google {

/// The address file's content: where a session can be reached right now.
struct Pointer {
  std::uint32_t v = 1;
  std::string session_name;
  std::optional<std::string> tunnel_host;  ///< while the tunnel is online
  std::vector<std::string> lan;            ///< "a.b.c.d:port"
  std::string status = "online";
  std::uint64_t updated_at = 0;  ///< Unix seconds when the content was built

  bool operator==(const Pointer&) const = default;
};

/// The file's bytes: compact JSON with the members in the order v, session_name, tunnel_host,
/// lan, status, updated_at. Text that isn't UTF-8 is written with U+FFFD in its place.
std::string pointer_json(const Pointer& pointer);

/// The address file's name in Drive: "Velmora – {session name}.json".
std::string pointer_file_name(std::string_view session_name);

/// The address file's description in Drive.
inline constexpr std::string_view pointer_file_description =
    "Velmora session address. Safe to delete; the host app recreates it.";

/// A failed Drive request: the error people see and the reply's HTTP status (0 when no reply
/// came), so that callers decide on the status rather than on the text.
struct DriveError {
  GoogleError error;
  long status = 0;
};

/// The text of `error.error`.
std::string describe(const DriveError& error);

/// The standard reason phrase of an HTTP status ("Not Found"); none for an unknown one.
std::optional<std::string_view> http_reason_phrase(long status);

/// A Drive reply as a value: a 2xx body as JSON (null when it is empty or not JSON); any other
/// status a Google error "Drive {status} {reason}: {message}", the message being Google's
/// error.message when the body carries one, else the body as it came (invalid UTF-8 replaced).
Result<nlohmann::json, DriveError> drive_error_text(const HttpResponse& reply);

/// Sends one Drive request with the bearer token and, when given, a JSON body (its text); a
/// request that gets no reply is a network error.
boost::asio::awaitable<Result<nlohmann::json, DriveError>> drive_request(
    std::string method, std::string url, std::string access_token,
    std::optional<std::string> json_body);

/// Replaces the content of file `file_id` with the pointer (PATCH, uploadType=media).
boost::asio::awaitable<Result<void, DriveError>> drive_upload_media(
    const GoogleEndpoints& endpoints, std::string file_id, std::string access_token,
    Pointer pointer);

/// Creates an empty address file for `session_name` and gives its id ("Drive returned no file
/// id" when the reply names none).
boost::asio::awaitable<Result<std::string, DriveError>> drive_create_pointer_file(
    const GoogleEndpoints& endpoints, std::string access_token, std::string session_name);

/// Lets anybody who knows the file's id read it.
boost::asio::awaitable<Result<void, DriveError>> drive_share_with_anyone(
    const GoogleEndpoints& endpoints, std::string file_id, std::string access_token);

/// Lets `email` read the file and has Google send them a notification carrying `message`.
boost::asio::awaitable<Result<void, DriveError>> drive_share_with_user(
    const GoogleEndpoints& endpoints, std::string file_id, std::string access_token,
    std::string email, std::string message);

/// Reads an address file's bytes strictly: `v`, `session_name`, `lan`, `status` and
/// `updated_at` must be there with their types, `tunnel_host` is a string, null or absent,
/// other members are ignored, a member given twice and anything after the value are errors.
Result<Pointer, JsonError> parse_pointer(std::string_view text);

/// GETs file `file_id` from Drive (`endpoints.drive`, "/files/{id}?alt=media&key={key}", no
/// authorization) within 20 s. A request without a reply is a network error; a status outside
/// 2xx is "couldn't read the session address (Drive {status} {reason})"; a body that isn't an
/// address file is "session address file is damaged: {}".
boost::asio::awaitable<Result<Pointer, GoogleError>> read_drive_pointer(GoogleEndpoints endpoints,
                                                                        std::string file_id,
                                                                        std::string api_key);

}  // namespace velmora::google
